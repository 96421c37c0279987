#include "outbox_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <easylogging++.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray kMagic("S2VOUTB1");
constexpr int kHeader = 8;                         // u32 payload length, u32 CRC-32 of the payload
constexpr quint32 kMaxPayload = 64u * 1024 * 1024; // larger lengths can only be a torn or damaged header
constexpr char kMessage = 'M';
constexpr char kRemoved = 'R';

quint32 crc32(const char* data, size_t size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_le(QByteArray& out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

quint64 get_le(const char* p, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

QByteArray framed(const QByteArray& payload)
{
    QByteArray out;
    out.reserve(kHeader + payload.size());
    put_le(out, static_cast<quint32>(payload.size()), 4);
    put_le(out, crc32(payload.constData(), static_cast<size_t>(payload.size())), 4);
    return out + payload;
}

QByteArray message_payload(quint64 seq, const QByteArray& key, const QByteArray& body)
{
    QByteArray p;
    p.append(kMessage);
    put_le(p, seq, 8);
    put_le(p, static_cast<quint16>(key.size()), 2);
    return p + key + body;
}

bool write_all(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

std::string os_error() { return std::strerror(errno); }
} // namespace

OutboxStore::OutboxStore(const QString& path)
    : path_(path)
{
}

OutboxStore::~OutboxStore() { close_fd(); }

bool OutboxStore::open_fd()
{
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0)
        CLOG(WARNING, "default") << "Outbox. Cannot open" << path_.toStdString() << ":" << os_error();
    return fd_ >= 0;
}

void OutboxStore::close_fd()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool OutboxStore::open(std::deque<Record>& live)
{
    live.clear();
    QFile::remove(path_ + QStringLiteral(".tmp")); // a rewrite that did not finish; the original stands
    QByteArray content;
    {
        QFile file(path_);
        if (file.exists() && file.open(QIODevice::ReadOnly))
            content = file.readAll();
    }
    if (!content.isEmpty() && !content.startsWith(kMagic)) {
        const QString aside = path_ + QStringLiteral(".corrupt");
        QFile::remove(aside);
        QFile::rename(path_, aside);
        CLOG(WARNING, "default") << "Outbox. File" << path_.toStdString()
                                 << "is not an outbox file; moved aside to" << aside.toStdString();
        content.clear();
    }
    if (!open_fd())
        return false;
    if (content.isEmpty()) {
        if (::ftruncate(fd_, 0) != 0 || !write_all(fd_, kMagic.constData(), kMagic.size()) || ::fdatasync(fd_) != 0) {
            CLOG(WARNING, "default") << "Outbox. Cannot write" << path_.toStdString() << ":" << os_error();
            close_fd();
            return false;
        }
        size_ = kMagic.size();
        return true;
    }

    quint64 removed_up_to = 0;
    qint64 pos = kMagic.size();
    const qint64 total = content.size();
    const char* data = content.constData();
    while (pos < total) {
        if (total - pos < kHeader)
            break;
        const quint32 length = static_cast<quint32>(get_le(data + pos, 4));
        const quint32 crc = static_cast<quint32>(get_le(data + pos + 4, 4));
        if (length < 9 || length > kMaxPayload || total - pos - kHeader < length)
            break;
        const char* p = data + pos + kHeader;
        if (crc32(p, length) != crc)
            break;
        const quint64 seq = get_le(p + 1, 8);
        if (p[0] == kMessage && length >= 11 && get_le(p + 9, 2) <= length - 11) {
            // Numbers only grow; an older one behind a newer is left over from before a truncation
            // that a power loss undid, and was removed long ago.
            if (live.empty() || seq > live.back().seq)
                live.push_back({seq, pos, static_cast<quint32>(kHeader + length)});
        } else if (p[0] == kRemoved) {
            removed_up_to = std::max(removed_up_to, seq);
        } else {
            break;
        }
        pos += kHeader + length;
    }
    if (pos < total) {
        CLOG(WARNING, "default") << "Outbox. Damaged or incomplete record at byte" << static_cast<long long>(pos)
                                 << "of" << path_.toStdString() << "; cut off" << static_cast<long long>(total - pos)
                                 << "bytes";
        if (::ftruncate(fd_, pos) != 0)
            CLOG(WARNING, "default") << "Outbox. Cannot cut" << path_.toStdString() << ":" << os_error();
    }
    size_ = pos;
    while (!live.empty() && live.front().seq <= removed_up_to)
        live.pop_front();
    next_seq_ = std::max(removed_up_to, live.empty() ? 0 : live.back().seq) + 1;
    return true;
}

bool OutboxStore::write_at_end(const QByteArray& bytes)
{
    if (fd_ < 0)
        return false;
    if (::lseek(fd_, size_, SEEK_SET) < 0 || !write_all(fd_, bytes.constData(), bytes.size())) {
        CLOG(WARNING, "default") << "Outbox. Cannot write" << path_.toStdString() << ":" << os_error();
        // A partial record would hide every later one from the next load.
        if (::ftruncate(fd_, size_) != 0)
            CLOG(WARNING, "default") << "Outbox. Cannot cut" << path_.toStdString() << ":" << os_error();
        return false;
    }
    size_ += bytes.size();
    dirty_ = true;
    return true;
}

bool OutboxStore::append(const QByteArray& routing_key, const QByteArray& body, Record& record)
{
    if (routing_key.size() > 0xFFFF || body.size() > static_cast<int>(kMaxPayload) - 11 - routing_key.size())
        return false;
    const QByteArray bytes = framed(message_payload(next_seq_, routing_key, body));
    const qint64 offset = size_;
    if (!write_at_end(bytes))
        return false;
    record = {next_seq_++, offset, static_cast<quint32>(bytes.size())};
    return true;
}

bool OutboxStore::read(const Record& record, QByteArray& routing_key, QByteArray& body) const
{
    if (fd_ < 0 || record.size < kHeader + 11)
        return false;
    QByteArray bytes(static_cast<int>(record.size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < record.size) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, static_cast<size_t>(record.size - done), record.offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    const char* p = bytes.constData() + kHeader;
    const quint32 length = record.size - kHeader;
    if (get_le(bytes.constData(), 4) != length || crc32(p, length) != get_le(bytes.constData() + 4, 4)
        || p[0] != kMessage || get_le(p + 1, 8) != record.seq)
        return false;
    const int key_size = static_cast<int>(get_le(p + 9, 2));
    routing_key = QByteArray(p + 11, key_size);
    body = QByteArray(p + 11 + key_size, static_cast<int>(length) - 11 - key_size);
    return true;
}

void OutboxStore::remove_up_to(quint64 seq)
{
    QByteArray p;
    p.append(kRemoved);
    put_le(p, seq, 8);
    // Losing this marker only means sending those messages once more.
    write_at_end(framed(p));
}

bool OutboxStore::sync()
{
    if (!dirty_ || fd_ < 0)
        return true;
    if (::fdatasync(fd_) != 0) {
        CLOG(WARNING, "default") << "Outbox. Cannot sync" << path_.toStdString() << ":" << os_error();
        return false;
    }
    dirty_ = false;
    return true;
}

void OutboxStore::clear()
{
    if (fd_ < 0 || ::ftruncate(fd_, kMagic.size()) != 0)
        return;
    size_ = kMagic.size();
    // Keeps the numbers growing across restarts, so nothing new can be taken for something old.
    if (next_seq_ > 1)
        remove_up_to(next_seq_ - 1);
}

bool OutboxStore::rewrite(std::deque<Record>& live)
{
    // Written beside, synced, then renamed over: a kill at any point leaves one whole file.
    const QString tmp = path_ + QStringLiteral(".tmp");
    const int out = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0)
        return false;
    std::deque<Record> moved;
    bool ok = write_all(out, kMagic.constData(), kMagic.size());
    qint64 pos = kMagic.size();
    for (const Record& r : live) {
        if (!ok)
            break;
        QByteArray bytes(static_cast<int>(r.size), Qt::Uninitialized);
        ok = ::pread(fd_, bytes.data(), r.size, r.offset) == static_cast<ssize_t>(r.size)
             && write_all(out, bytes.constData(), bytes.size());
        moved.push_back({r.seq, pos, r.size});
        pos += r.size;
    }
    ok = ok && ::fdatasync(out) == 0;
    ::close(out);
    if (!ok || ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path_).constData()) != 0) {
        CLOG(WARNING, "default") << "Outbox. Cannot rewrite" << path_.toStdString() << ":" << os_error();
        QFile::remove(tmp);
        return false;
    }
    const int dir = ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    close_fd();
    if (!open_fd())
        return false;
    size_ = pos;
    dirty_ = false;
    live.swap(moved);
    return true;
}
