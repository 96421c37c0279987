#pragma once
// Reads the objects of the command line from one meter through DLMSController, exactly as the
// service connects, and prints each value or a one-line error.
#include "dlms_controller.h"
#include "meter_read_options.h"
#include "service_db.h"

#include <memory>

#include <QObject>
#include <QTextStream>

class MeterReader : public QObject {
    Q_OBJECT
public:
    // Exit codes of the program.
    enum Result { AllRead = 0, SomeFailed = 1, Usage = 2, NoAnswer = 3, WrongPassword = 4 };

    MeterReader(ReadOptions options, QTextStream& out, QTextStream& err, QObject* parent = nullptr);
    void start();

signals:
    void finished(int exit_code);

private slots:
    void on_state_changed(DLMSControllerStates state);
    void on_object_read(dlms::CosemObject* object, const DeviceDescription& meter, int error_code);
    void on_error_request(dlms::CosemObject* object, const DeviceDescription& meter, int error_code);
    void on_no_meter_answer(const DeviceDescription& meter);

private:
    void read_next();
    void read_current(int attribute);
    bool needs_capture_objects() const;
    void print_value(dlms::CosemObject& object, int attribute);
    void fail(const QString& line);
    void finish(int exit_code);
    QString where() const;

    ReadOptions options_;
    QTextStream& out_;
    QTextStream& err_;
    std::unique_ptr<ServiceDb> counter_db_;
    std::unique_ptr<InvocationCounters> counters_;
    DLMSController controller_;
    DeviceDescription meter_;
    std::size_t next_ = 0;
    bool connected_ = false;
    bool reading_capture_objects_ = false;
    bool failed_ = false;
    bool done_ = false;
};
