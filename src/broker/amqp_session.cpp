#include "amqp_session.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {
constexpr amqp_channel_t kConsumeChannel = 1;
constexpr amqp_channel_t kConfirmChannel = 2;
// Frames handled per pump, so a flood of deliveries cannot starve publishing.
constexpr int kFramesPerPump = 256;

timeval to_timeval(std::chrono::milliseconds duration)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return tv;
}

amqp_bytes_t bytes_of(const std::string& text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

amqp_bytes_t bytes_of(const QByteArray& data)
{
    amqp_bytes_t bytes;
    bytes.len = static_cast<size_t>(data.size());
    bytes.bytes = const_cast<char*>(data.constData());
    return bytes;
}

QString text_of(amqp_bytes_t bytes)
{
    return QString::fromUtf8(static_cast<const char*>(bytes.bytes), static_cast<int>(bytes.len));
}

QString status_text(int status)
{
    const int system_error = errno;
    QString text = QString::fromUtf8(amqp_error_string2(status));
    if ((status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR) && system_error != 0)
        text += QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(system_error)) + QLatin1Char(')');
    // For TLS failures the OpenSSL queue of this thread says which check failed.
    if (const unsigned long ssl_error = ERR_peek_last_error()) {
        char buffer[256];
        ERR_error_string_n(ssl_error, buffer, sizeof buffer);
        text += QStringLiteral(" (") + QString::fromUtf8(buffer) + QLatin1Char(')');
    }
    ERR_clear_error();
    return text;
}

amqp_table_entry_t bool_entry(const char* key, bool value)
{
    amqp_table_entry_t entry;
    entry.key = amqp_cstring_bytes(key);
    entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    entry.value.value.boolean = value ? 1 : 0;
    return entry;
}
} // namespace

AmqpSession::AmqpSession(Handlers handlers)
    : handlers_(std::move(handlers))
{
}

AmqpSession::~AmqpSession()
{
    release(QStringLiteral("connection closed"));
}

bool AmqpSession::connect_socket(const AmqpEndpoint& endpoint, const LinkTimeouts& timeouts)
{
    ERR_clear_error();
    conn_ = amqp_new_connection();
    if (conn_ == nullptr) {
        error_ = QStringLiteral("cannot allocate a connection");
        return false;
    }
    socket_ = endpoint.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
    if (socket_ == nullptr) {
        error_ = QStringLiteral("cannot create a socket");
        return false;
    }
    if (endpoint.tls) {
        amqp_ssl_socket_set_verify_peer(socket_, 1);
        amqp_ssl_socket_set_verify_hostname(socket_, 1);
        // librabbitmq trusts nothing by default; the system store (or SSL_CERT_FILE) holds the CAs.
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket_));
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            error_ = QStringLiteral("cannot load the trusted CA certificates");
            return false;
        }
        if (amqp_ssl_socket_set_ssl_versions(socket_, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK) {
            error_ = QStringLiteral("TLS 1.2 is not available");
            return false;
        }
    }
    timeval connect_timeout = to_timeval(timeouts.connect);
    const int status = amqp_socket_open_noblock(socket_, endpoint.host.c_str(), endpoint.port, &connect_timeout);
    if (status != AMQP_STATUS_OK) {
        error_ = QStringLiteral("%1:%2: %3")
                     .arg(QString::fromStdString(endpoint.host))
                     .arg(endpoint.port)
                     .arg(status_text(status));
        return false;
    }
    return true;
}

int AmqpSession::socket_fd() const
{
    return conn_ != nullptr ? amqp_get_sockfd(conn_) : -1;
}

bool AmqpSession::login(const AmqpEndpoint& endpoint, const std::string& vhost, const LinkTimeouts& timeouts)
{
    timeval handshake = to_timeval(timeouts.handshake);
    timeval rpc = to_timeval(timeouts.rpc);
    amqp_set_handshake_timeout(conn_, &handshake);
    amqp_set_rpc_timeout(conn_, &rpc);

    // Without consumer_cancel_notify a deleted queue would silently end consumption.
    amqp_table_entry_t capability_entries[] = {bool_entry("consumer_cancel_notify", true)};
    amqp_table_entry_t property_entries[2];
    property_entries[0].key = amqp_cstring_bytes("connection_name");
    property_entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    property_entries[0].value.value.bytes = amqp_cstring_bytes("spodes_to_varnok5");
    property_entries[1].key = amqp_cstring_bytes("capabilities");
    property_entries[1].value.kind = AMQP_FIELD_KIND_TABLE;
    property_entries[1].value.value.table.num_entries = 1;
    property_entries[1].value.value.table.entries = capability_entries;
    amqp_table_t properties;
    properties.num_entries = 2;
    properties.entries = property_entries;

    if (!check(amqp_login_with_properties(conn_, vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
                                          timeouts.heartbeat_seconds, &properties, AMQP_SASL_METHOD_PLAIN,
                                          endpoint.user.c_str(), endpoint.password.c_str()),
               "login"))
        return false;
    logged_in_ = true;
    amqp_channel_open(conn_, kConsumeChannel);
    if (!check(amqp_get_rpc_reply(conn_), "channel.open"))
        return false;
    amqp_channel_open(conn_, kConfirmChannel);
    if (!check(amqp_get_rpc_reply(conn_), "channel.open"))
        return false;
    amqp_confirm_select(conn_, kConfirmChannel);
    return check(amqp_get_rpc_reply(conn_), "confirm.select");
}

bool AmqpSession::declare_queue(const std::string& queue, bool quorum)
{
    amqp_table_entry_t type_entry;
    type_entry.key = amqp_cstring_bytes("x-queue-type");
    type_entry.value.kind = AMQP_FIELD_KIND_UTF8;
    type_entry.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t arguments = quorum ? amqp_table_t{1, &type_entry} : amqp_empty_table;
    amqp_queue_declare(conn_, kConsumeChannel, bytes_of(queue), /*passive*/ 0, /*durable*/ 1, /*exclusive*/ 0,
                       /*auto_delete*/ 0, arguments);
    return check(amqp_get_rpc_reply(conn_), "queue.declare");
}

bool AmqpSession::bind_queue(const std::string& queue, const std::string& exchange, const std::string& key)
{
    amqp_queue_bind(conn_, kConsumeChannel, bytes_of(queue), bytes_of(exchange), bytes_of(key), amqp_empty_table);
    return check(amqp_get_rpc_reply(conn_), "queue.bind");
}

bool AmqpSession::consume(const std::string& queue)
{
    amqp_basic_consume(conn_, kConsumeChannel, bytes_of(queue), amqp_empty_bytes, /*no_local*/ 0, /*no_ack*/ 0,
                       /*exclusive*/ 0, amqp_empty_table);
    return check(amqp_get_rpc_reply(conn_), "basic.consume");
}

bool AmqpSession::publish(const std::string& exchange, const OutgoingMessage& message)
{
    // Short strings on the wire: a longer key could only be refused, so refuse it here.
    if (message.routing_key.size() > 255) {
        if (message.id != 0)
            handlers_.settled(message.id, false, QStringLiteral("routing key longer than 255 bytes"));
        return true;
    }
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_HEADERS_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.content_encoding = amqp_cstring_bytes("utf-8");
    properties.headers = amqp_empty_table;
    const amqp_channel_t channel = message.persistent ? kConfirmChannel : kConsumeChannel;
    if (message.persistent) {
        properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
    const int status = amqp_basic_publish(conn_, channel, bytes_of(exchange), bytes_of(message.routing_key),
                                          /*mandatory*/ 0, /*immediate*/ 0, &properties, bytes_of(message.body));
    if (status != AMQP_STATUS_OK) {
        error_ = QStringLiteral("basic.publish: ") + status_text(status);
        if (message.id != 0)
            handlers_.settled(message.id, false, error_);
        return false;
    }
    if (message.persistent)
        unconfirmed_.emplace_back(next_confirm_tag_++, message.id);
    return true;
}

bool AmqpSession::pump()
{
    for (int frames = 0; frames < kFramesPerPump; ++frames) {
        amqp_maybe_release_buffers(conn_);
        amqp_envelope_t envelope;
        // Not zero: librabbitmq only sends heartbeats and notices a silent broker when given a deadline.
        timeval almost_now{0, 1};
        const amqp_rpc_reply_t reply = amqp_consume_message(conn_, &envelope, &almost_now, 0);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            // Acknowledged before anything else sees it: a command is never carried out twice, and one
            // that cannot be acknowledged is left to the broker to deliver again.
            const int status = amqp_basic_ack(conn_, envelope.channel, envelope.delivery_tag, 0);
            const amqp_bytes_t& body = envelope.message.body;
            const QByteArray data = body.len <= static_cast<size_t>(INT_MAX)
                                        ? QByteArray(static_cast<const char*>(body.bytes), static_cast<int>(body.len))
                                        : QByteArray();
            const amqp_basic_properties_t& properties = envelope.message.properties;
            const QByteArray user_id = (properties._flags & AMQP_BASIC_USER_ID_FLAG) != 0
                                           ? QByteArray(static_cast<const char*>(properties.user_id.bytes),
                                                        static_cast<int>(properties.user_id.len))
                                           : QByteArray();
            amqp_destroy_envelope(&envelope);
            if (status != AMQP_STATUS_OK) {
                error_ = QStringLiteral("basic.ack: ") + status_text(status);
                return false;
            }
            handlers_.delivery(data, user_id);
            continue;
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
            return true;
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
            if (!handle_other_frame())
                return false;
            continue;
        }
        check(reply, "receive");
        return false;
    }
    return true;
}

bool AmqpSession::check(amqp_rpc_reply_t reply, const char* what)
{
    const QString step = QString::fromUtf8(what);
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return true;
    case AMQP_RESPONSE_NONE:
        error_ = step + QStringLiteral(": no reply");
        return false;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        error_ = step + QStringLiteral(": ") + status_text(reply.library_error);
        return false;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        error_ = QStringLiteral("%1: the broker closed the connection: %2 %3")
                     .arg(step)
                     .arg(close->reply_code)
                     .arg(text_of(close->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        closed_by_peer_ = true;
    } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The whole connection is closed next, which also ends the channel for the broker.
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        error_ = QStringLiteral("%1: the broker closed the channel: %2 %3")
                     .arg(step)
                     .arg(close->reply_code)
                     .arg(text_of(close->reply_text));
    } else {
        error_ = step + QStringLiteral(": unexpected reply from the broker");
    }
    return false;
}

bool AmqpSession::handle_other_frame()
{
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame(conn_, &frame);
    if (status != AMQP_STATUS_OK) {
        error_ = QStringLiteral("receive: ") + status_text(status);
        return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD)
        return true;
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        settle(ack->delivery_tag, ack->multiple != 0, true);
        return true;
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
        settle(nack->delivery_tag, nack->multiple != 0, false);
        return true;
    }
    case AMQP_BASIC_RETURN_METHOD: {
        // Only mandatory publishes come back and none is sent; read the content to stay in step.
        amqp_message_t message;
        const amqp_rpc_reply_t reply = amqp_read_message(conn_, frame.channel, &message, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return check(reply, "basic.return");
        amqp_destroy_message(&message);
        return true;
    }
    case AMQP_BASIC_CANCEL_METHOD:
        error_ = QStringLiteral("the broker cancelled the consumer (queue deleted?)");
        return false;
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        error_ = QStringLiteral("the broker closed channel %1: %2 %3")
                     .arg(frame.channel)
                     .arg(close->reply_code)
                     .arg(text_of(close->reply_text));
        return false;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        error_ = QStringLiteral("the broker closed the connection: %1 %2")
                     .arg(close->reply_code)
                     .arg(text_of(close->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        closed_by_peer_ = true;
        return false;
    }
    default:
        return true;
    }
}

void AmqpSession::settle(uint64_t tag, bool multiple, bool ok)
{
    const QString why = ok ? QString() : QStringLiteral("the broker refused the message");
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end() && it->first <= tag;) {
        if (!multiple && it->first != tag) {
            ++it;
            continue;
        }
        const quint64 id = it->second;
        it = unconfirmed_.erase(it);
        if (id != 0)
            handlers_.settled(id, ok, why);
    }
}

bool AmqpSession::has_buffered_input() const
{
    return conn_ != nullptr && (amqp_data_in_buffer(conn_) || amqp_frames_enqueued(conn_));
}

int AmqpSession::heartbeat_seconds() const
{
    return conn_ != nullptr ? amqp_get_heartbeat(conn_) : 0;
}

void AmqpSession::close_politely(const LinkTimeouts& timeouts)
{
    if (conn_ == nullptr || !logged_in_ || closed_by_peer_)
        return;
    timeval close_timeout = to_timeval(timeouts.close);
    amqp_set_rpc_timeout(conn_, &close_timeout);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    logged_in_ = false;
}

void AmqpSession::release(const QString& why)
{
    if (conn_ == nullptr)
        return;
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    socket_ = nullptr;
    logged_in_ = false;
    for (const auto& [tag, id] : unconfirmed_) {
        (void)tag;
        if (id != 0)
            handlers_.settled(id, false, why);
    }
    unconfirmed_.clear();
}
