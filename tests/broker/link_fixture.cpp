#include "link_fixture.h"

#include <QCoreApplication>

void LinkRecorder::attach(IRabbitController& link)
{
    QObject::connect(&link, &IRabbitController::data_received, &link, [this](const QByteArray& d) { received.append(d); });
    QObject::connect(&link, &IRabbitController::connected, &link, [this] { ++connected; });
    QObject::connect(&link, &IRabbitController::disconnected, &link, [this] { ++disconnected; });
    QObject::connect(&link, &IRabbitController::publish_confirmed, &link, [this](quint64 id) { confirmed.append(id); });
    QObject::connect(&link, &IRabbitController::publish_failed, &link, [this](quint64 id) { failed.append(id); });
}

void LinkTest::SetUp()
{
    broker_ = BrokerSettings::from_environment();
    // The broker is started by scripts/start-broker (CI does it); without it every test here fails.
    run_peer({QStringLiteral("setup")});
    static int counter = 0;
    const QString tag = QStringLiteral("%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    queue_ = QStringLiteral("s2v_test_queue_") + tag;
    key_ = QStringLiteral("s2v.test.") + tag;
}

void LinkTest::TearDown()
{
    link_.reset();
    run_peer({QStringLiteral("delete-queue"), queue_});
}

RabbitHandler& LinkTest::make_link(const QStringList& extra_keys, const QString& url)
{
    link_ = std::make_unique<RabbitHandler>(url.isEmpty() ? broker_.url() : url, broker_.vhost, queue_,
                                            broker_.exchange, key_, extra_keys);
    LinkTimeouts timeouts;
    timeouts.first_retry = std::chrono::milliseconds(200);
    timeouts.max_retry = std::chrono::milliseconds(2000);
    link_->set_link_timeouts(timeouts);
    seen_ = LinkRecorder();
    seen_.attach(*link_);
    return *link_;
}

bool LinkTest::connect_and_consume(RabbitHandler& link)
{
    link.connect_to_rabbit();
    return spin_until([&] { return link.isQueueDeclared(); }, kWaitMs);
}

bool LinkTest::received_exactly(int count)
{
    const bool arrived = spin_until([&] { return seen_.received.size() >= count; }, kWaitMs);
    spin_for(500);
    return arrived && seen_.received.size() == count;
}

QString LinkTest::bound_line() const
{
    return QStringLiteral("RabbitController::amqp_declared(). queue \"%1\" declared, bound() emited").arg(queue_);
}
