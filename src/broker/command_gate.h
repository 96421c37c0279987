#pragma once
// Lets through only the commands published by the broker users named in settings.ini. The user is
// the message's AMQP user-id, which RabbitMQ refuses to deliver unless it names the publishing
// connection's own login. An empty list lets every command through.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class CommandGate : public QObject {
    Q_OBJECT
public:
    explicit CommandGate(const QStringList& command_users, QObject* parent = nullptr);
    bool is_open() const { return users_.isEmpty(); }

public slots:
    void message_received(const QByteArray& data, const QString& user_id);

signals:
    void command_accepted(const QByteArray& data);
    void send_to_rabbit(const QByteArray& data, const QString& routing_key);

private:
    void refuse(const QByteArray& data, const QString& user_id);

    QStringList users_;
};
