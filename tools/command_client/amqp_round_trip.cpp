/*
 * Sends one request through an AMQP broker and waits for the reply that carries the same cmd_id.
 * The calls go in order: open() logs in and starts consuming from the reply queue, publish()
 * sends, wait_reply() filters what arrives. Consuming starts before the request goes out, so a
 * quick reply finds its queue. open() and wait_reply() take their time limits from one deadline,
 * set in the constructor. A failing step leaves its text in error_ through fail().
 */
#include "amqp_round_trip.h"

#include "client_options.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <sys/time.h>

#include <algorithm>
#include <string>

namespace {
constexpr amqp_channel_t kChannel = 1;
const char* const kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Only points into data and copies nothing, so the QByteArray must outlive the call that uses the
// result. That is why the callers keep their converted strings in named locals. The const_cast is
// there because the C type has no const form.
amqp_bytes_t bytes_of(const QByteArray& data)
{
    return amqp_bytes_t{static_cast<size_t>(data.size()), const_cast<char*>(data.constData())};
}

// Makes a copy, so the result stays valid after the library frees or reuses its own buffers.
QByteArray to_bytes(amqp_bytes_t bytes)
{
    return QByteArray(static_cast<const char*>(bytes.bytes), static_cast<int>(bytes.len));
}

// A deadline that has passed gives zero and not a negative time. 2.5 s left becomes 2 s and 500000
// microseconds.
timeval to_timeval(std::chrono::steady_clock::duration left)
{
    const auto micro = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    return timeval{static_cast<time_t>(micro / 1000000), static_cast<suseconds_t>(micro % 1000000)};
}

QString describe_reply(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return QStringLiteral("ok");
    case AMQP_RESPONSE_NONE: return QStringLiteral("no reply from the broker");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return QString::fromUtf8(amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The method id tells what decoded points to, so each cast may happen only after its own
        // id has matched.
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return QStringLiteral("broker closed the connection: %1 %2")
                .arg(close->reply_code)
                .arg(QString::fromUtf8(to_bytes(close->reply_text)));
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            return QStringLiteral("broker closed the channel: %1 %2")
                .arg(close->reply_code)
                .arg(QString::fromUtf8(to_bytes(close->reply_text)));
        }
        // The id is padded to eight hex digits: 0x3c0032 is shown as 0x003c0032, with the class in
        // the upper half and the method in the lower.
        return QStringLiteral("broker error, method 0x%1").arg(reply.reply.id, 8, 16, QLatin1Char('0'));
    }
    return QStringLiteral("unknown failure");
}
} // namespace

struct AmqpRoundTrip::Connection {
    Connection() : state(amqp_new_connection()) {}
    ~Connection()
    {
        // The closing handshake makes sense only after a login. Without one, destroying the state
        // is enough, and that also closes and frees the socket.
        if (logged_in) {
            amqp_channel_close(state, kChannel, AMQP_REPLY_SUCCESS);
            amqp_connection_close(state, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(state);
    }
    amqp_connection_state_t state;
    bool logged_in = false;
};

// The time-out starts here and not in open(), so any delay between construction and connecting is
// taken from it.
AmqpRoundTrip::AmqpRoundTrip(const ClientOptions& options)
    : options_(options)
    , connection_(std::make_unique<Connection>())
    , deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_sec))
{
}

// Defined here because unique_ptr needs the complete Connection type to delete it.
AmqpRoundTrip::~AmqpRoundTrip() = default;

// Returns false in every case, so that a step can store its message and leave in one statement.
bool AmqpRoundTrip::fail(const QString& text)
{
    error_ = text;
    return false;
}

// The library keeps only the outcome of the latest synchronous call, so this must follow directly
// after the call it judges.
bool AmqpRoundTrip::check_rpc(const char* step)
{
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection_->state);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    return fail(QStringLiteral("%1: %2").arg(QLatin1String(step), describe_reply(reply)));
}

bool AmqpRoundTrip::open()
{
    // amqp_parse_url writes into its argument and points the fields into it.
    std::string url = options_.broker_url.toStdString();
    amqp_connection_info info{};
    if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK)
        return fail(QStringLiteral("the broker URL is not an amqp:// or amqps:// URL"));
    // Built from host and port alone, so that the password in the URL does not end up in error
    // messages.
    const QString where = QStringLiteral("%1:%2").arg(QString::fromUtf8(info.host)).arg(info.port);
    amqp_connection_state_t state = connection_->state;

    // The socket belongs to the connection state and is released with it, so the early returns
    // below need no clean-up.
    amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(state) : amqp_tcp_socket_new(state);
    if (!socket)
        return fail(QStringLiteral("cannot create a socket"));
    if (info.ssl) {
        // The broker must prove who it is; a certificate that does not verify ends the attempt.
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        const QString cacert = options_.cacert.isEmpty() ? QString::fromLatin1(kSystemCaBundle) : options_.cacert;
        if (amqp_ssl_socket_set_cacert(socket, QFile::encodeName(cacert).constData()) != AMQP_STATUS_OK)
            return fail(QStringLiteral("cannot load CA certificates from %1").arg(cacert));
    }
    // What remains of the deadline becomes the limit for the handshake, for each later RPC and for
    // the connect itself.
    timeval left = to_timeval(deadline_ - std::chrono::steady_clock::now());
    amqp_set_handshake_timeout(state, &left);
    amqp_set_rpc_timeout(state, &left);
    const int opened = amqp_socket_open_noblock(socket, info.host, info.port, &left);
    if (opened != AMQP_STATUS_OK)
        return fail(QStringLiteral("cannot connect to %1: %2").arg(where, QString::fromUtf8(amqp_error_string2(opened))));

    const QByteArray vhost = options_.vhost.toUtf8();
    // The numbers are the channel limit (0 leaves it to the broker), the largest frame in bytes,
    // and the heartbeat, which 0 turns off.
    const amqp_rpc_reply_t login = amqp_login(state, vhost.constData(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                              info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL)
        return fail(QStringLiteral("cannot log in to %1 as %2, vhost %3: %4")
                        .arg(where, QString::fromUtf8(info.user), options_.vhost, describe_reply(login)));
    // Set before the channel is opened, so that a failure in any later step still closes the
    // connection properly.
    connection_->logged_in = true;
    // info.user points into the local url, which ends with this function, while publish() needs
    // the name later.
    login_user_ = QByteArray(info.user);
    amqp_channel_open(state, kChannel);
    if (!check_rpc("channel.open"))
        return false;

    // A named queue lives on after this run; a private one goes with the connection.
    const QByteArray queue_name = options_.reply_queue.toUtf8();
    const bool named = !queue_name.isEmpty();
    // The last two flags are exclusive and auto-delete, both set only for a private queue. An
    // empty name asks the broker to make one up.
    const amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(state, kChannel, named ? bytes_of(queue_name) : amqp_empty_bytes, 0, 0, named ? 0 : 1,
                           named ? 0 : 1, amqp_empty_table);
    if (!check_rpc("queue.declare"))
        return false;
    if (!declared)
        return fail(QStringLiteral("queue.declare: no answer"));
    // The name is taken from the answer because the broker chooses it for a private queue. The
    // copy is needed for the bind and consume calls that follow.
    reply_queue_ = to_bytes(declared->queue);

    const QByteArray exchange = options_.exchange.toUtf8();
    const QByteArray reply_key = options_.reply_routing_key.toUtf8();
    amqp_queue_bind(state, kChannel, bytes_of(reply_queue_), bytes_of(exchange), bytes_of(reply_key),
                    amqp_empty_table);
    if (!check_rpc("queue.bind"))
        return false;
    // The 1 is no-ack: deliveries count as done once sent, so wait_reply() acknowledges nothing.
    // The flag after it makes the consumer exclusive on a private queue only.
    amqp_basic_consume(state, kChannel, bytes_of(reply_queue_), amqp_empty_bytes, 0, 1, named ? 0 : 1,
                       amqp_empty_table);
    return check_rpc("basic.consume");
}

bool AmqpRoundTrip::publish(const QByteArray& request)
{
    amqp_basic_properties_t properties{};
    // The library sends only those properties whose bit is set here, so every field that is filled
    // needs its flag.
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.content_encoding = amqp_cstring_bytes("utf-8");
    // The broker checks it against this connection's login, so the service can trust it.
    properties._flags |= AMQP_BASIC_USER_ID_FLAG;
    properties.user_id = bytes_of(login_user_);
    const QByteArray exchange = options_.exchange.toUtf8();
    const QByteArray key = options_.service_routing_key.toUtf8();
    // Mandatory: a request that no queue takes comes back at once instead of running into the time-out.
    const int status = amqp_basic_publish(connection_->state, kChannel, bytes_of(exchange), bytes_of(key), 1, 0,
                                          &properties, bytes_of(request));
    // A good status means that the request was written out, not that a queue took it. An
    // unroutable request shows up later, in wait_reply().
    if (status != AMQP_STATUS_OK)
        return fail(QStringLiteral("basic.publish: %1").arg(QString::fromUtf8(amqp_error_string2(status))));
    return true;
}

AmqpRoundTrip::Result AmqpRoundTrip::wait_reply(QByteArray& reply)
{
    amqp_connection_state_t state = connection_->state;
    for (;;) {
        // Worked out anew on each pass, so that a stream of replies meant for others cannot extend
        // the wait.
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return Result::TimedOut;
        timeval wait = to_timeval(left);
        // Lets the library reuse memory from earlier messages. Nothing here still points into it,
        // since the bodies are copied.
        amqp_maybe_release_buffers(state);
        amqp_envelope_t envelope{};
        const amqp_rpc_reply_t result = amqp_consume_message(state, &envelope, &wait, 0);
        if (result.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && result.library_error == AMQP_STATUS_TIMEOUT)
            return Result::TimedOut;
        if (result.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
            && result.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
            // Something other than a delivery: a returned request, or the broker closing on us.
            amqp_frame_t frame{};
            // The first wait has used up some of the time, so the limit is computed again.
            wait = to_timeval(deadline_ - std::chrono::steady_clock::now());
            const int status = amqp_simple_wait_frame_noblock(state, &frame, &wait);
            if (status == AMQP_STATUS_TIMEOUT)
                return Result::TimedOut;
            if (status != AMQP_STATUS_OK) {
                fail(QString::fromUtf8(amqp_error_string2(status)));
                return Result::Failed;
            }
            if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_RETURN_METHOD) {
                amqp_message_t returned{};
                // The header and body of the returned message follow its method frame. Reading
                // them takes them off the connection before it is closed.
                amqp_read_message(state, frame.channel, &returned, 0);
                amqp_destroy_message(&returned);
                fail(QStringLiteral("the request was not routed: no queue is bound to key %1 on exchange %2")
                         .arg(options_.service_routing_key, options_.exchange));
                return Result::Failed;
            }
            if (frame.frame_type == AMQP_FRAME_METHOD
                && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD
                    || frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
                fail(QStringLiteral("the broker closed the connection"));
                return Result::Failed;
            }
            // Any other frame is dropped, and the loop checks the deadline before it waits again.
            continue;
        }
        if (result.reply_type != AMQP_RESPONSE_NORMAL) {
            fail(describe_reply(result));
            return Result::Failed;
        }
        // The body must be copied before the envelope is destroyed, because it lies in the
        // envelope's memory.
        const QByteArray body = to_bytes(envelope.message.body);
        amqp_destroy_envelope(&envelope);
        // Text that is not a JSON object gives an empty object and no error, so a stray message is
        // passed over when options_.cmd_id is set.
        const QJsonObject message = QJsonDocument::fromJson(body).object();
        if (message.value(QStringLiteral("cmd_id")).toString() == options_.cmd_id) {
            // The caller gets the body as it arrived, not the parsed form.
            reply = body;
            return Result::Reply;
        }
        // Another client may share the reply key; its replies are not ours.
    }
}
