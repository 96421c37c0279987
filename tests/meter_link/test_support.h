#pragma once
// Helpers of the meter link tests: an event loop that runs until a condition holds, the lines
// written to both log channels, and the controller's signals in the order they came.
#include "dlms_controller.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

// Runs the event loop until `done` holds or `timeout_ms` passes; true when it holds.
bool run_until(const std::function<bool()>& done, int timeout_ms = 60000);
// Runs the event loop for a while (lets late, unwanted signals show up).
void run_for(int ms);

// Every debug-stream and easylogging++ line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
    int count(const QString& text) const;
};

// "client_busy(1)", "state_changed(2)", "object_read(0)", "no_meter_answer", ...
class SignalLog {
public:
    explicit SignalLog(DLMSController& controller);
    std::vector<std::string> names;
    std::vector<dlms::CosemObject*> objects;  // of the request outcome signals, in order
    std::function<void(const std::string&)> on_signal;  // called after each is recorded

    int count(const std::string& name) const;
    bool has(const std::string& name) const { return count(name) > 0; }
    // Waits for the first signal with one of the names after index `from`.
    bool wait_for_any(const std::vector<std::string>& wanted, std::size_t from = 0, int timeout_ms = 60000);
    std::string joined() const;

private:
    void add(const std::string& name, dlms::CosemObject* object = nullptr);
};

// A meter's description as the task builder makes it: one TCP channel.
DeviceDescription tcp_meter(const std::string& id, uint16_t port, const std::string& address);
MeterAccessPolicy access(const std::string& id, int32_t encrypt_type, const std::string& password);
