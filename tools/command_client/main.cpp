// command_client: sends one command to the service's queue and prints the reply.
#include "amqp_round_trip.h"
#include "client_options.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {
enum ExitCode { kReply = 0, kFailure = 1, kNoReply = 2, kErrorReply = 3 };

int report(const QString& why)
{
    std::fprintf(stderr, "command_client: %s\n", qPrintable(why));
    return kFailure;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ClientOptions options;
    QString error;
    if (!parse_client_options(app.arguments(), options, error))
        return report(error);

    AmqpRoundTrip round_trip(options);
    if (!round_trip.open() || !round_trip.publish(build_request(options)))
        return report(round_trip.error());

    QByteArray reply;
    switch (round_trip.wait_reply(reply)) {
    case AmqpRoundTrip::Result::Failed: return report(round_trip.error());
    case AmqpRoundTrip::Result::TimedOut:
        std::fprintf(stderr, "command_client: no reply to %s within %d s\n", qPrintable(options.cmd_id),
                     options.timeout_sec);
        return kNoReply;
    case AmqpRoundTrip::Result::Reply: break;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    const QByteArray text = options.pretty && document.isObject() ? document.toJson(QJsonDocument::Indented) : reply;
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    if (!text.endsWith('\n'))
        std::fputc('\n', stdout);
    const bool error_reply = document.object().value(QStringLiteral("msg_type")).toString() == QLatin1String("error");
    return error_reply ? kErrorReply : kReply;
}
