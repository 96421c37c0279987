#pragma once
// What the event-loop side and the broker thread hand each other. Plain values, copied across.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

struct LinkConfig {
    QString url;           // amqp:// or amqps:// with user and password; never logged unmasked
    QString vhost;         // replaces the virtual host of the URL
    QString queue;
    QString exchange;
    QStringList binding_keys; // the routing key first, then the extra keys, in order
    bool quorum_queue = false; // declare the queue as a quorum queue, replicated across a cluster
};

// Bounds of every blocking step on the broker thread; nothing there waits longer.
struct LinkTimeouts {
    std::chrono::seconds connect{10};
    std::chrono::seconds handshake{10};
    std::chrono::seconds rpc{15};
    std::chrono::seconds close{2};
    int heartbeat_seconds = 30;
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds max_retry{60000};
};

struct OutgoingMessage {
    quint64 id = 0;          // non-zero: report the broker's confirmation under this id
    QByteArray routing_key;  // UTF-8
    QByteArray body;
    bool persistent = false; // delivery mode 2, sent on the confirming channel
};

struct LinkEvent {
    enum class Kind {
        Connected,       // logged in, channels open; text: the node, host:port
        Declared,        // queue declared on this connection
        Bound,           // text: the binding key
        Consuming,       // consumer registered
        Delivery,        // data: message body (already acknowledged), text: its user-id property
        Disconnected,    // text: why
        ConnectFailed,   // text: why
        PublishDropped,  // text: routing key; the link was down when the message reached it
        PublishConfirmed,// id
        PublishFailed,   // id, text: why
    };
    Kind kind;
    QByteArray data;
    QString text;
    quint64 id = 0;
};
