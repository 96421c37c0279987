// Commands through the operator's client: the helpers of the tests that set tasks and gray lists.
#pragma once
#include "e2e_fixture.h"

#include <set>

inline QJsonArray fleet_of(std::initializer_list<uint32_t> numbers)
{
    QJsonArray fleet;
    for (uint32_t number : numbers)
        fleet.append(QJsonObject{{"number", static_cast<qint64>(number)}});
    return fleet;
}

// Lines of `log` about `meter`, in order.
inline QList<QByteArray> lines_about(const QByteArray& log, uint32_t meter)
{
    const QByteArray about = "meter " + QByteArray::number(meter) + ":";
    QList<QByteArray> lines;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains(about))
            lines.append(line);
    }
    return lines;
}

inline int index_of(const QList<QByteArray>& lines, const QByteArray& text, int from = 0)
{
    for (int i = from; i < lines.size(); ++i) {
        if (lines[i].contains(text))
            return i;
    }
    return -1;
}

inline QJsonObject task_json(int task_id, uint32_t meter, const QJsonArray& scripts, const QString& time)
{
    return QJsonObject{{"task_id", task_id},
                       {"execution_type", 1},
                       {"priority", 0},
                       {"meter_ids", QJsonArray{static_cast<qint64>(meter)}},
                       {"meter_scripts", scripts},
                       {"execution_date_times", QJsonArray{QJsonObject{{"date", "0"}, {"time", time}}}}};
}

class CommandEndToEndTest : public ServiceEndToEndTest {
protected:
    // A whole minute at least a minute and a half ahead of the service's clock, as "hh:mm": the
    // command surely arrives before it.
    QString minute_ahead(int extra_minutes = 0) const
    {
        const QDateTime t = service_now().addSecs(90 + 60 * extra_minutes);
        return t.addSecs(60 - t.time().second()).toString("hh:mm");
    }

    // Capture times of the hour-profile rows that arrived from `meter`.
    std::set<uint32_t> hour_row_times(uint32_t meter) const
    {
        std::set<uint32_t> times;
        const auto rows = uplinks_of_kind("hour profile");
        const auto it = rows.find(std::to_string(meter));
        if (it != rows.end()) {
            for (const Uplink* u : it->second)
                times.insert(u->decoded.time);
        }
        return times;
    }

    void set_tasks(const QJsonArray& tasks)
    {
        const CommandReply r = send_command("set_tasks", QJsonObject{{"data", QJsonObject{{"meters_tasks", tasks}}}});
        ASSERT_EQ(r.exit_code, 0) << r.output.constData() << diagnostics();
        ASSERT_TRUE(r.reply.value("data").toObject().value("result").toBool()) << r.output.constData();
    }
};
