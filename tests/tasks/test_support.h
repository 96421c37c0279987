#pragma once
// Shared pieces of the task-configuration tests: a fresh working directory per test, captured log
// lines, a fake polling engine and a readable text form of task lists for comparisons.
#include "meter_task_target.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The components use fixed file names in the working directory, so every test gets its own.
class WorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString path(const QString& name) const { return dir_.filePath(name); }
    void write_file(const QString& name, const QByteArray& content) const;
    QByteArray read_file(const QString& name) const;
    QStringList entries() const;

    QTemporaryDir dir_;
    QString previous_;
};

// Lines logged on the "default" logger ("WARNING: text" / "INFO: text") and Qt debug lines
// ("DEBUG: text"), in order, since the last clear().
std::vector<std::string> captured_logs();
void clear_captured_logs();
void install_log_capture();

// Makes writes that grow a file beyond `bytes` fail (or, with `kill` set, end the process with
// SIGXFSZ, as a power cut would) until destroyed.
class FileSizeLimit {
public:
    FileSizeLimit(long bytes, bool kill);
    ~FileSizeLimit();

private:
    long previous_soft_ = 0;
    void (*previous_handler_)(int) = nullptr;
};

class FakeTaskTarget : public IMeterTaskTarget {
public:
    void set_meters(std::vector<DeviceDescription> m) override;
    void set_meter_policies(std::vector<MeterAccessPolicy> mp) override;
    void set_meter_tasks(std::vector<MeterExchangeTask> tsks) override;
    const std::vector<MeterExchangeTask>& get_meters_tasks() const override { return tasks; }
    void replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> m,
                        std::vector<MeterAccessPolicy> mp, std::vector<MeterExchangeTask> tsks) override;

    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
    std::vector<std::string> calls;
    std::vector<std::string> replaced; // the meter numbers of the last replace_meters
};

// One line per task, script and time, with every field, for EXPECT_EQ with a readable diff.
std::string describe(const std::vector<MeterExchangeTask>& tasks);
