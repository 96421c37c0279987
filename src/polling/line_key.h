#pragma once
// Which meters share one line, i.e. can hold only one conversation at a time: every meter on the
// serial port; TCP meters behind the same host:port (a gateway in front of a bus); any other
// meter is a line of its own.
#include "records.h"

#include <string>

std::string line_key_of(const DeviceDescription& meter);
