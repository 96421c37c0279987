#pragma once
// easylogging++ set-up: the "default" logger, AutoSpacing and coloured output, "easylog.conf".
void configure_logger();
