#pragma once
// Stand-ins for the meter link and the script executor, driven by the test through the same
// signals the real ones emit. Every call the engine makes is recorded in `calls`.
#include "records.h"

#include <QObject>

#include <string>
#include <vector>

class FakeMeterLink : public QObject {
    Q_OBJECT
public:
    // Connection attempts fail inside connect_to_meter, as a refused TCP connect does.
    bool refuse_synchronously = false;
    std::vector<std::string> calls; // "connect 101", "disconnect 101"
    DeviceDescription current;
    bool has_connector = false;

    int count(const std::string& call) const;

    // What the real link reports on its own.
    void transport_up();
    void accept_password();
    void refuse_password();
    void answer_time_out();

signals:
    void state_changed(DLMSControllerStates state);
    void no_meter_answer(const DeviceDescription& meter);
    void client_busy(bool is_busy);

public slots:
    void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy);
    void reset_connection_from_meter(const DeviceDescription& meter);
};

class FakeScriptExecutor : public QObject {
    Q_OBJECT
public:
    std::vector<MeterExchangeScript> executed;
    const FakeMeterLink* link = nullptr;

    // Ends the script in progress.
    void finish(bool is_successful);
    // "obis/index" of every executed script, in order.
    std::vector<std::string> executed_names() const;

signals:
    void request_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful);

public slots:
    void execute_script(const MeterExchangeScript& script);
};
