#include "file_names.h"

#include <QFileInfo>

bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && QFileInfo(name).fileName() == name && name != QLatin1String("..")
        && name != QLatin1String(".");
}
