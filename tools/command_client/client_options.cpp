#include "client_options.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTextStream>
#include <QUuid>

#include <cstdio>
#include <cstdlib>

namespace {
const char* const kUrlVariable = "SPODES_TO_VARNOK5_CONN_PATH";

QString random_text()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool read_file(const QString& name, QByteArray& content, QString& error)
{
    QFile file;
    const bool opened = name == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                    : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    if (!opened) {
        error = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
        return false;
    }
    content = file.readAll();
    return true;
}

bool parse_data(const QByteArray& text, QByteArray& compact, QString& error)
{
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("data is not a JSON object (%1 at offset %2)")
                    .arg(document.isNull() ? parse_error.errorString() : QStringLiteral("not an object"))
                    .arg(parse_error.offset);
        return false;
    }
    compact = document.toJson(QJsonDocument::Compact);
    return true;
}

// The broker settings of the service's own "settings.ini", as defaults.
void apply_settings_file(const QString& name, ClientOptions& options)
{
    QSettings ini(name, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("rabbit_settings"));
    // A cluster's node list ("url1,url2,...") reads as a list; the client takes the first node.
    const QStringList nodes = ini.value(QStringLiteral("conn_path"), options.broker_url).toStringList();
    options.broker_url = nodes.isEmpty() ? QString() : nodes.first().trimmed();
    options.vhost = ini.value(QStringLiteral("vhost"), options.vhost).toString();
    options.exchange = ini.value(QStringLiteral("exchange_name"), options.exchange).toString();
    options.service_routing_key = ini.value(QStringLiteral("routing_key"), options.service_routing_key).toString();
    ini.endGroup();
}
} // namespace

bool parse_client_options(const QStringList& arguments, ClientOptions& options, QString& error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends one command to the spodes_to_varnok5 service through RabbitMQ and prints the reply.\n"
        "The broker URL (amqp:// or amqps://user:password@host:port/) comes from --url-file, from\n"
        "conn_path of --settings, or from the environment variable SPODES_TO_VARNOK5_CONN_PATH.\n"
        "Exit status: 0 reply, 1 failure, 2 no reply in time, 3 the service answered \"error\"."));
    parser.addHelpOption();
    const QCommandLineOption msg_type({"m", "msg-type"}, "Command to send, e.g. version, get_gray_list.", "type");
    const QCommandLineOption data({"d", "data"}, "The request's \"data\" object as JSON text.", "json");
    const QCommandLineOption data_file("data-file", "Read the \"data\" object from a file (- for stdin).", "file");
    const QCommandLineOption cmd_id("cmd-id", "Correlation id (default: a random one).", "id");
    const QCommandLineOption url_file("url-file", "File whose first line is the broker URL.", "file");
    const QCommandLineOption settings("settings", "The service's settings.ini: URL, vhost, exchange, key.", "file");
    const QCommandLineOption vhost("vhost", "Virtual host (default /api).", "vhost");
    const QCommandLineOption exchange("exchange", "Exchange (default kestil.api).", "name");
    const QCommandLineOption routing_key("routing-key", "The service's routing key.", "key");
    const QCommandLineOption reply_queue("reply-queue", "Own reply queue (default: a private one).", "name");
    const QCommandLineOption reply_key("reply-key", "Own reply routing key, the request's \"sender\".", "key");
    const QCommandLineOption timeout({"t", "timeout"}, "Seconds the whole exchange may take (default 10).", "sec");
    const QCommandLineOption cacert("cacert", "CA certificates for amqps (default: the system bundle).", "file");
    const QCommandLineOption pretty("pretty", "Print the reply indented.");
    parser.addOptions({msg_type, data, data_file, cmd_id, url_file, settings, vhost, exchange, routing_key,
                       reply_queue, reply_key, timeout, cacert, pretty});
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::exit(0);
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return false;
    }

    options.broker_url = QString::fromLocal8Bit(qgetenv(kUrlVariable));
    if (parser.isSet(settings))
        apply_settings_file(parser.value(settings), options);
    if (parser.isSet(url_file)) {
        QByteArray text;
        if (!read_file(parser.value(url_file), text, error))
            return false;
        options.broker_url = QString::fromUtf8(text.split('\n').first()).trimmed();
    }
    if (options.broker_url.isEmpty()) {
        error = QStringLiteral("no broker URL: use --url-file, --settings or %1").arg(kUrlVariable);
        return false;
    }

    options.msg_type = parser.value(msg_type);
    if (options.msg_type.isEmpty()) {
        error = QStringLiteral("--msg-type is required");
        return false;
    }
    if (parser.isSet(data) && parser.isSet(data_file)) {
        error = QStringLiteral("--data and --data-file exclude each other");
        return false;
    }
    if (parser.isSet(data) && !parse_data(parser.value(data).toUtf8(), options.data, error))
        return false;
    if (parser.isSet(data_file)) {
        QByteArray text;
        if (!read_file(parser.value(data_file), text, error) || !parse_data(text, options.data, error))
            return false;
    }
    options.cmd_id = parser.isSet(cmd_id) ? parser.value(cmd_id) : random_text();
    if (parser.isSet(vhost))
        options.vhost = parser.value(vhost);
    if (parser.isSet(exchange))
        options.exchange = parser.value(exchange);
    if (parser.isSet(routing_key))
        options.service_routing_key = parser.value(routing_key);
    options.reply_queue = parser.value(reply_queue);
    options.reply_routing_key =
        parser.isSet(reply_key) ? parser.value(reply_key) : QStringLiteral("command_client.") + random_text();
    if (options.reply_routing_key.isEmpty()) {
        error = QStringLiteral("the reply routing key cannot be empty: the service would not answer");
        return false;
    }
    bool ok = true;
    if (parser.isSet(timeout)) {
        options.timeout_sec = parser.value(timeout).toInt(&ok);
        if (!ok || options.timeout_sec <= 0 || options.timeout_sec > 3600) {
            error = QStringLiteral("--timeout takes 1 to 3600 seconds");
            return false;
        }
    }
    options.cacert = parser.value(cacert);
    options.pretty = parser.isSet(pretty);
    return true;
}

QByteArray build_request(const ClientOptions& options)
{
    QJsonObject request{{QStringLiteral("msg_type"), options.msg_type},
                        {QStringLiteral("sender"), options.reply_routing_key},
                        {QStringLiteral("cmd_id"), options.cmd_id}};
    if (!options.data.isEmpty())
        request.insert(QStringLiteral("data"), QJsonDocument::fromJson(options.data).object());
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}
