#pragma once
// --check-config: the three configuration files of a directory, read as the service reads them.
#include <QString>
#include <QTextStream>

// Prints every problem of settings.ini, gray_list.xml and meters_tasks.xml in `dir`, one a line
// ("file: what"), then a summary. Reads only: creates no file, connects to nothing. 0 when nothing
// is wrong, 1 otherwise.
int check_config(const QString& dir, QTextStream& out);
