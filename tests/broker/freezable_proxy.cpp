#include "freezable_proxy.h"

#include <QHostAddress>

FreezableProxy::FreezableProxy(const QString& host, quint16 port)
    : host_(host)
    , upstream_port_(port)
{
    connect(&server_, &QTcpServer::newConnection, this, &FreezableProxy::on_new_connection);
    server_.listen(QHostAddress::LocalHost, 0);
}

void FreezableProxy::freeze_open_connections()
{
    for (auto& pair : pairs_)
        pair->frozen = true;
}

void FreezableProxy::on_new_connection()
{
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        pair->upstream = new QTcpSocket(client);
        pairs_.append(pair);
        auto forward = [pair] { relay(*pair); };
        connect(client, &QTcpSocket::readyRead, this, forward);
        connect(pair->upstream, &QTcpSocket::readyRead, this, forward);
        connect(pair->upstream, &QTcpSocket::connected, this, forward);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(pair->upstream, &QTcpSocket::disconnected, client, [pair] {
            if (!pair->frozen && pair->client)
                pair->client->disconnectFromHost();
        });
        pair->upstream->connectToHost(host_, upstream_port_);
    }
}

void FreezableProxy::relay(Pair& pair)
{
    if (pair.frozen || !pair.client || !pair.upstream || pair.upstream->state() != QAbstractSocket::ConnectedState)
        return;
    pair.upstream->write(pair.client->readAll());
    pair.client->write(pair.upstream->readAll());
}
