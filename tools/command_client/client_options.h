#pragma once
// Command line and environment of the command client.
#include <QByteArray>
#include <QString>
#include <QStringList>

struct ClientOptions {
    QString broker_url; // never taken from the command line: it carries a password
    QString vhost = QStringLiteral("/api");
    QString exchange = QStringLiteral("kestil.api");
    QString service_routing_key = QStringLiteral("spodes_to_varnok5_routing_key");
    QString reply_queue;       // empty: a private queue named by the broker
    QString reply_routing_key; // "sender" of the request
    QString msg_type;
    QString cmd_id;
    QByteArray data;           // compact JSON object, or empty for no "data"
    QString cacert;
    int timeout_sec = 10;
    bool pretty = false;
};

// Fills `options` from the arguments; false with `error` set when they cannot be used.
bool parse_client_options(const QStringList& arguments, ClientOptions& options, QString& error);
// The request text: "msg_type", "sender", "cmd_id" and, when given, "data".
QByteArray build_request(const ClientOptions& options);
