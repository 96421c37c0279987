#pragma once
// A TCP relay to the broker that can fall silent without closing anything, as a dead mobile link does.
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class FreezableProxy : public QObject {
    Q_OBJECT
public:
    FreezableProxy(const QString& host, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    // Stops relaying on every open connection; later connections relay normally.
    void freeze_open_connections();

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        bool frozen = false;
    };
    void on_new_connection();
    static void relay(Pair& pair);

    QTcpServer server_;
    QString host_;
    quint16 upstream_port_;
    QList<std::shared_ptr<Pair>> pairs_;
};
