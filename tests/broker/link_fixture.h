#pragma once
// A link to the project's test broker on a queue and routing key of its own, with what it signalled.
#include "broker_peer.h"
#include "log_capture.h"
#include "rabbit_handler.h"

#include <gtest/gtest.h>

#include <memory>

struct LinkRecorder {
    QList<QByteArray> received;
    QList<quint64> confirmed;
    QList<quint64> failed;
    int connected = 0;
    int disconnected = 0;

    void attach(IRabbitController& link);
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A link with short reconnection pauses so that the tests do not wait for minutes.
    RabbitHandler& make_link(const QStringList& extra_keys = {}, const QString& url = QString());
    // Connects and waits until the queue is consumed.
    bool connect_and_consume(RabbitHandler& link);
    // Waits for `count` messages, then a little longer to catch any duplicate.
    bool received_exactly(int count);
    QString bound_line() const;

    BrokerSettings broker_;
    QString queue_;
    QString key_;
    LogCapture log_;
    std::unique_ptr<RabbitHandler> link_;
    LinkRecorder seen_;
};

constexpr int kWaitMs = 60000;
