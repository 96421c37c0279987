#pragma once
// A meter link as one line uses it: the DLMS client with its connector, and the translation of
// each script into one GET, SET or ACTION with exactly one request_done per script. The engine
// keeps at most `max_sessions` of them and binds one to a line for each meter it serves.
#include "dlms_controller.h"
#include "line.h"
#include "records.h"

#include <QObject>

#include <cstdint>

class LineLink : public QObject, public LineSink {
    Q_OBJECT
public:
    explicit LineLink(QObject* parent = nullptr);
    ~LineLink() override;

    DLMSController& dlms() { return dlms_; }
    // The line served now; nullptr while the link is free.
    Line* line() const { return line_; }
    void bind(Line* line);
    void unbind();
    // The bound line's requests.
    void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy) override;
    void disconnect_from_meter(const DeviceDescription& meter) override;

signals:
    void request_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful);
    void object_data_read_from_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                     const MeterExchangeScript& executed_script);
    void object_data_set_to_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                  const MeterExchangeScript& executed_script);
    void object_action_done_to_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                     const MeterExchangeScript& executed_script, bool result);

public slots:
    void execute_script(const MeterExchangeScript& script) override;

private slots:
    void on_object_read(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_object_set(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_object_action_done(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_request_error(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);

private:
    void fail_unsent_script();
    // request_done outward first, then to the bound line (which may go on to its next script).
    void report_done(const DeviceDescription& meter, const MeterExchangeScript& script, bool is_successful);

    DLMSController dlms_;
    Line* line_ = nullptr;
    uint64_t binding_ = 0; // changes with every bind, so that late work of an earlier line is dropped
    MeterExchangeScript current_script_;
    DeviceDescription current_meter_;
};
