#include "amqp_worker.h"

#include "amqp_session.h"

#include <poll.h>

#include <algorithm>

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{1000};
// The broker sends a heartbeat at least every half interval; three silent intervals mean a dead path.
constexpr int kSilentHeartbeats = 3;
} // namespace

std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, const LinkTimeouts& timeouts)
{
    return std::clamp(current * 2, timeouts.first_retry, timeouts.max_retry);
}

AmqpWorker::AmqpWorker(LinkConfig config, LinkTimeouts timeouts, std::shared_ptr<LinkMailbox> mailbox)
    : config_(std::move(config))
    , timeouts_(timeouts)
    , mailbox_(std::move(mailbox))
    , exchange_(config_.exchange.toStdString())
{
}

void AmqpWorker::run()
{
    std::vector<int> malformed;
    std::vector<AmqpEndpoint> endpoints = parse_amqp_url_list(config_.url, malformed);
    // A bad entry in a node list is reported and left out; the good ones are used.
    const bool node_list = config_.url.contains(QLatin1Char(','));
    for (const int place : malformed)
        push(LinkEvent::Kind::ConnectFailed, node_list ? QStringLiteral("malformed connection URL (entry %1 of the list)").arg(place)
                                                       : QStringLiteral("malformed connection URL"));
    if (endpoints.empty()) {
        while (!mailbox_->stop_requested()) {
            drop_publishes();
            mailbox_->wait_until(Clock::now() + std::chrono::hours(1), mailbox_->connection_wanted());
        }
        return;
    }
    for (AmqpEndpoint& endpoint : endpoints)
        endpoint.vhost = config_.vhost.toStdString();
    several_nodes_ = endpoints.size() > 1;

    // Nodes are tried in turn: after a lost connection or a failed attempt the next node is tried at
    // once, and the pause comes only when every node failed in a row.
    auto delay = timeouts_.first_retry;
    std::size_t node = 0;
    std::size_t failed_in_row = 0;
    while (!mailbox_->stop_requested()) {
        if (!mailbox_->connection_wanted()) {
            drop_publishes();
            mailbox_->wait_until(Clock::now() + std::chrono::hours(1), false);
            delay = timeouts_.first_retry;
            continue;
        }
        const bool was_consuming = run_session(endpoints[node]);
        node = (node + 1) % endpoints.size();
        if (mailbox_->stop_requested() || !mailbox_->connection_wanted())
            continue;
        // A connection that got as far as consuming starts the pauses afresh; one that keeps failing
        // (broker down, wrong password, missing exchange) backs off to the longest pause.
        if (was_consuming) {
            delay = timeouts_.first_retry;
            failed_in_row = 0;
            if (endpoints.size() > 1)
                continue;
        } else if (++failed_in_row < endpoints.size()) {
            continue;
        }
        failed_in_row = 0;
        pause(delay);
        delay = next_retry_delay(delay, timeouts_);
    }
    drop_publishes();
}

bool AmqpWorker::run_session(const AmqpEndpoint& endpoint)
{
    AmqpSession session({[this](QByteArray body, QByteArray user_id) {
                             LinkEvent event{LinkEvent::Kind::Delivery, std::move(body),
                                             QString::fromUtf8(user_id), 0};
                             mailbox_->push_event(std::move(event));
                         },
                         [this](quint64 id, bool ok, const QString& why) {
                             mailbox_->push_event({ok ? LinkEvent::Kind::PublishConfirmed
                                                      : LinkEvent::Kind::PublishFailed,
                                                   QByteArray(), why, id});
                         }});
    const bool reached = session.connect_socket(endpoint, timeouts_);
    if (reached)
        mailbox_->set_active_socket(session.socket_fd());
    const QString node = QString::fromStdString(endpoint.host) + QLatin1Char(':') + QString::number(endpoint.port);
    if (!reached || !session.login(endpoint, endpoint.vhost, timeouts_)) {
        // With several nodes the reason says which one failed.
        push(LinkEvent::Kind::ConnectFailed, several_nodes_ ? node + QStringLiteral(": ") + session.error() : session.error());
        mailbox_->set_active_socket(-1);
        session.release(session.error());
        return false;
    }
    push(LinkEvent::Kind::Connected, node);

    const bool consuming = set_up_queue(session);
    QString reason = consuming ? serve(session) : session.error();
    // Also after a refusal during set-up: the connection still stands and the broker should hear why
    // it ends rather than see the socket vanish. A broken socket makes this fail at once.
    session.close_politely(timeouts_);
    mailbox_->set_active_socket(-1);
    session.release(reason);
    push(LinkEvent::Kind::Disconnected, reason);
    return consuming;
}

bool AmqpWorker::set_up_queue(AmqpSession& session)
{
    const std::string queue = config_.queue.toStdString();
    if (!session.declare_queue(queue, config_.quorum_queue))
        return false;
    push(LinkEvent::Kind::Declared);
    for (const QString& key : config_.binding_keys) {
        if (!session.bind_queue(queue, exchange_, key.toStdString()))
            return false;
        push(LinkEvent::Kind::Bound, key);
    }
    if (!session.consume(queue))
        return false;
    push(LinkEvent::Kind::Consuming);
    return true;
}

QString AmqpWorker::serve(AmqpSession& session)
{
    const auto silence_limit = std::chrono::seconds(kSilentHeartbeats * session.heartbeat_seconds());
    auto last_input = Clock::now();
    for (;;) {
        if (mailbox_->stop_requested())
            return QStringLiteral("link closed");
        if (!mailbox_->connection_wanted())
            return QStringLiteral("disconnected on request");

        bool broken = false;
        for (const OutgoingMessage& message : mailbox_->take_publishes()) {
            if (broken) {
                drop(message, session.error());
            } else if (!session.publish(exchange_, message)) {
                broken = true;
                if (message.id == 0)
                    drop(message, session.error());
            }
        }
        if (broken)
            return session.error();

        if (session.has_buffered_input()) {
            last_input = Clock::now();
        } else {
            pollfd fds[2] = {{session.socket_fd(), POLLIN, 0}, {mailbox_->wake_fd(), POLLIN, 0}};
            const int ready = ::poll(fds, mailbox_->wake_fd() >= 0 ? 2 : 1,
                                     static_cast<int>(kPollInterval.count()));
            if (ready > 0 && fds[1].revents != 0)
                mailbox_->drain_wake_fd();
            if (ready > 0 && fds[0].revents != 0)
                last_input = Clock::now();
        }
        if (!session.pump())
            return session.error();
        if (silence_limit.count() > 0 && Clock::now() - last_input > silence_limit)
            return QStringLiteral("nothing heard from the broker for %1 s").arg(silence_limit.count());
    }
}

void AmqpWorker::pause(std::chrono::milliseconds delay)
{
    const auto deadline = Clock::now() + delay;
    while (!mailbox_->stop_requested() && mailbox_->connection_wanted() && Clock::now() < deadline) {
        drop_publishes();
        mailbox_->wait_until(deadline, true);
    }
    drop_publishes();
}

void AmqpWorker::drop_publishes()
{
    for (const OutgoingMessage& message : mailbox_->take_publishes())
        drop(message, QStringLiteral("no broker connection"));
}

void AmqpWorker::drop(const OutgoingMessage& message, const QString& why)
{
    if (message.id != 0)
        mailbox_->push_event({LinkEvent::Kind::PublishFailed, QByteArray(), why, message.id});
    else
        mailbox_->push_event({LinkEvent::Kind::PublishDropped, QByteArray(), QString::fromUtf8(message.routing_key), 0});
}

void AmqpWorker::push(LinkEvent::Kind kind, const QString& text)
{
    mailbox_->push_event({kind, QByteArray(), text, 0});
}
