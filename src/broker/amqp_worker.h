#pragma once
// Body of the broker thread: connect, set the queue up, serve, and reconnect after a growing pause.
#include "amqp_url.h"
#include "link_mailbox.h"

#include <memory>

class AmqpSession;

class AmqpWorker {
public:
    AmqpWorker(LinkConfig config, LinkTimeouts timeouts, std::shared_ptr<LinkMailbox> mailbox);
    void run(); // returns once a stop was requested

private:
    bool run_session(const AmqpEndpoint& endpoint); // true when consuming had started
    bool set_up_queue(AmqpSession& session);
    QString serve(AmqpSession& session);
    void pause(std::chrono::milliseconds delay);
    void drop_publishes();
    void drop(const OutgoingMessage& message, const QString& why);
    void push(LinkEvent::Kind kind, const QString& text = QString());

    LinkConfig config_;
    LinkTimeouts timeouts_;
    std::shared_ptr<LinkMailbox> mailbox_;
    std::string exchange_;
    bool several_nodes_ = false;
};

// The pause after `current`: doubled, between the first and the longest pause.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, const LinkTimeouts& timeouts);
