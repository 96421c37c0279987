#pragma once
// The outbox file: an append-only log of messages with a CRC-32 per record. A message is removed by
// appending a "removed up to" marker; the file is emptied when nothing is left and rewritten when
// mostly dead. Only the tail can be torn (killed mid-write): loading cuts it off.
#include <QByteArray>
#include <QString>

#include <deque>

class OutboxStore {
public:
    struct Record {
        quint64 seq = 0;
        qint64 offset = 0; // of the record's header in the file
        quint32 size = 0;  // header included
    };

    explicit OutboxStore(const QString& path);
    ~OutboxStore();
    OutboxStore(const OutboxStore&) = delete;
    OutboxStore& operator=(const OutboxStore&) = delete;

    // Opens or creates the file; `live` receives the messages not yet removed, oldest first.
    bool open(std::deque<Record>& live);
    bool is_open() const { return fd_ >= 0; }
    // Written (not yet synced) when it returns true.
    bool append(const QByteArray& routing_key, const QByteArray& body, Record& record);
    bool read(const Record& record, QByteArray& routing_key, QByteArray& body) const;
    // Every message up to and including `seq` is gone.
    void remove_up_to(quint64 seq);
    // Makes the appends so far survive a power loss; cheap when nothing changed.
    bool sync();
    // Everything was removed: back to an empty file.
    void clear();
    // Writes a new file with `live` only (offsets in `live` are updated), replacing the old one whole.
    bool rewrite(std::deque<Record>& live);
    qint64 file_size() const { return size_; }
    QString path() const { return path_; }

private:
    bool write_at_end(const QByteArray& bytes);
    bool open_fd();
    void close_fd();

    QString path_;
    int fd_ = -1;
    qint64 size_ = 0;
    quint64 next_seq_ = 1;
    bool dirty_ = false;
};
