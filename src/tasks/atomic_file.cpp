#include "atomic_file.h"

#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The rename is only durable once the directory entry itself has reached the disk.
void sync_directory_of(const QString& file_name)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(file_name).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
} // namespace

bool write_file_atomically(const QString& file_name, const QByteArray& content,
                           std::optional<QFileDevice::Permissions> permissions, QString* error_text)
{
    QSaveFile file(file_name);
    // Never fall back to writing the target in place: that is the torn file this function avoids.
    file.setDirectWriteFallback(false);
    const auto fail = [&](const QString& text) {
        if (error_text)
            *error_text = text;
        file.cancelWriting();
        return false;
    };
    // Unbuffered, and flushed and synced here: QSaveFile::commit() in Qt 5 ignores a write error
    // that only shows when its buffer is flushed or synced, and would rename a torn file into place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // Set on the temporary file, so the name never points at a file with wider access.
    if (permissions && !file.setPermissions(*permissions))
        return fail(file.errorString());
    // A short write carries no error text; writing the rest brings out why it stopped.
    for (qint64 done = 0; done < content.size();) {
        const qint64 written = file.write(content.constData() + done, content.size() - done);
        if (written <= 0)
            return fail(file.errorString());
        done += written;
    }
    if (!file.flush())
        return fail(file.errorString());
    if (::fsync(file.handle()) != 0)
        return fail(qt_error_string(errno));
    if (!file.commit()) {
        if (error_text)
            *error_text = file.errorString();
        return false;
    }
    sync_directory_of(file_name);
    return true;
}
