#include "command_gate.h"

#include "command_json.h"
#include "service_metrics.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <easylogging++.h>

namespace {
// A user name goes into the log as a short quoted text, whatever it holds.
std::string loggable(const QString& user_id)
{
    QString text = user_id.left(64);
    for (QChar& c : text) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return ('"' + text + '"').toStdString();
}
} // namespace

CommandGate::CommandGate(const QStringList& command_users, QObject* parent)
    : QObject(parent)
{
    for (const QString& user : command_users) {
        const QString name = user.trimmed();
        if (!name.isEmpty() && !users_.contains(name))
            users_.append(name);
    }
    if (users_.isEmpty())
        CLOG(WARNING, "default") << "Commands accepted from every broker user: name the allowed ones in"
                                 << "[rabbit_settings] command_users";
    else
        CLOG(INFO, "default") << "Commands accepted from broker users:"
                              << users_.join(QStringLiteral(", ")).toStdString();
}

void CommandGate::message_received(const QByteArray& data, const QString& user_id)
{
    if (users_.isEmpty() || (!user_id.isEmpty() && users_.contains(user_id))) {
        emit command_accepted(data);
        return;
    }
    refuse(data, user_id);
}

void CommandGate::refuse(const QByteArray& data, const QString& user_id)
{
    metrics::count_command_refused();
    if (user_id.isEmpty())
        CLOG(WARNING, "default") << "Command refused: it carries no user-id, and only listed broker users may command";
    else
        CLOG(WARNING, "default") << "Command refused: broker user" << loggable(user_id)
                                 << "is not in [rabbit_settings] command_users";

    // The answer goes where the request asks, like any other, so the publisher learns why nothing happened.
    if (command_json::find_duplicate_member_name(data) >= 0)
        return;
    const QJsonObject request = QJsonDocument::fromJson(data).object();
    const QString sender = command_json::read_text(request.value(QStringLiteral("sender")));
    if (sender.isEmpty())
        return;
    const QString reason = user_id.isEmpty()
        ? QStringLiteral("Command refused: the message has no user-id property")
        : QStringLiteral("Command refused: user ") + user_id + QStringLiteral(" may not command this service");
    const QJsonObject reply{{QStringLiteral("cmd_id"), command_json::read_text(request.value(QStringLiteral("cmd_id")))},
                           {QStringLiteral("msg_type"), QStringLiteral("error")},
                           {QStringLiteral("data"), reason}};
    emit send_to_rabbit(QJsonDocument(reply).toJson(QJsonDocument::Compact), sender);
}
