#pragma once
// A command handler wired as the service wires it (settings, task builder, task file reload),
// with fresh files in a temporary working directory, signal spies and captured log lines.
#include "handlers_commander.h"
#include "meter_task_target.h"
#include "task_builder.h"
#include "task_target_lists.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class RecordingTaskTarget : public IMeterTaskTarget {
public:
    void set_meters(std::vector<DeviceDescription> m) override { meters = std::move(m); }
    void set_meter_policies(std::vector<MeterAccessPolicy> mp) override { policies = std::move(mp); }
    void set_meter_tasks(std::vector<MeterExchangeTask> tsks) override { tasks = std::move(tsks); }
    const std::vector<MeterExchangeTask>& get_meters_tasks() const override { return tasks; }
    void replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> m,
                        std::vector<MeterAccessPolicy> mp, std::vector<MeterExchangeTask> tsks) override
    {
        replace_meters_in(meters, policies, tasks, meter_ids, std::move(m), std::move(mp), std::move(tsks));
    }

    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
};

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void write_file(const QString& name, const QByteArray& content) const;
    QByteArray read_file(const QString& name) const;
    // Builds every component from the files now in the working directory.
    void start();
    // Delivers one message as the broker link would; spies and logs then hold only its effects.
    void send(const QByteArray& message);
    void send(const QJsonObject& message);

    QByteArray reply_bytes(int i = 0) const;
    QString reply_key(int i = 0) const;
    QJsonObject reply(int i = 0) const;
    QJsonValue reply_data(int i = 0) const;
    std::vector<std::string> logs() const;

    QTemporaryDir dir_;
    QString previous_dir_;
    ManualClock clock_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<GrayMeterListSettings> gray_list_;
    std::unique_ptr<ScheduleFileController> schedule_file_;
    std::unique_ptr<ExchangeStatusController> status_store_;
    std::vector<MeterExchangeTask> engine_tasks_;
    std::unique_ptr<RelayStatusController> relay_statuses_;
    RecordingTaskTarget engine_;
    std::unique_ptr<TaskBuilder> task_builder_;
    std::unique_ptr<HandlersCommander> commander_;
    std::unique_ptr<QSignalSpy> replies_;
    std::unique_ptr<QSignalSpy> gray_changed_;
    std::unique_ptr<QSignalSpy> timeout_changed_;
    // What the consequences had done when the reply went out.
    std::size_t meters_at_reply_ = 0;
    std::size_t tasks_at_reply_ = 0;
    QByteArray settings_file_at_reply_;
};

// Parses a JSON object written in a test; fails the test when it is not one.
QJsonObject json(const char* text);
