#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>

#include <easylogging++.h>

namespace {

QMutex g_mutex;
QStringList g_lines;
bool g_capturing = false;
QtMessageHandler g_previous = nullptr;

void capture_qt(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_capturing)
            g_lines << message;
    }
    if (g_previous != nullptr)
        g_previous(type, context, message);
}

class CaptureDispatch : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override
    {
        QMutexLocker lock(&g_mutex);
        if (g_capturing)
            g_lines << QString::fromStdString(data->logMessage()->message());
    }
};

}  // namespace

bool run_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    return true;
}

void run_for(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
    g_capturing = true;
    g_previous = qInstallMessageHandler(capture_qt);
    if (el::Helpers::logDispatchCallback<CaptureDispatch>("capture") == nullptr)
        el::Helpers::installLogDispatchCallback<CaptureDispatch>("capture");
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
    QMutexLocker lock(&g_mutex);
    g_capturing = false;
    g_lines.clear();
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

bool LogCapture::contains(const QString& text) const
{
    return count(text) > 0;
}

int LogCapture::count(const QString& text) const
{
    int n = 0;
    for (const QString& line : lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

SignalLog::SignalLog(DLMSController& c)
{
    QObject::connect(&c, &DLMSController::state_changed, [this](DLMSControllerStates s) {
        add("state_changed(" + std::to_string(static_cast<int>(s)) + ")");
    });
    QObject::connect(&c, &DLMSController::client_busy,
                     [this](bool busy) { add(std::string("client_busy(") + (busy ? "1" : "0") + ")"); });
    QObject::connect(&c, &DLMSController::no_meter_answer, [this](const DeviceDescription&) { add("no_meter_answer"); });
    QObject::connect(&c, &DLMSController::object_read, [this](dlms::CosemObject* o, const DeviceDescription&, int code) {
        add("object_read(" + std::to_string(code) + ")", o);
    });
    QObject::connect(&c, &DLMSController::object_set, [this](dlms::CosemObject* o, const DeviceDescription&, int code) {
        add("object_set(" + std::to_string(code) + ")", o);
    });
    QObject::connect(&c, &DLMSController::object_action_done,
                     [this](dlms::CosemObject* o, const DeviceDescription&, int code) {
                         add("object_action_done(" + std::to_string(code) + ")", o);
                     });
    QObject::connect(&c, &DLMSController::error_request, [this](dlms::CosemObject* o, const DeviceDescription&, int code) {
        add("error_request(" + std::to_string(code) + ")", o);
    });
}

void SignalLog::add(const std::string& name, dlms::CosemObject* object)
{
    names.push_back(name);
    objects.push_back(object);
    if (on_signal)
        on_signal(name);
}

int SignalLog::count(const std::string& name) const
{
    int n = 0;
    for (const std::string& s : names)
        n += s == name ? 1 : 0;
    return n;
}

bool SignalLog::wait_for_any(const std::vector<std::string>& wanted, std::size_t from, int timeout_ms)
{
    return run_until(
        [&] {
            for (std::size_t i = from; i < names.size(); ++i)
                for (const std::string& w : wanted)
                    if (names[i].rfind(w, 0) == 0)
                        return true;
            return false;
        },
        timeout_ms);
}

std::string SignalLog::joined() const
{
    std::string out;
    for (const std::string& s : names)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

DeviceDescription tcp_meter(const std::string& id, uint16_t port, const std::string& address)
{
    Channel channel;
    channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC);
    channel.physical_address = address;
    channel.parameters = "127.0.0.1:" + std::to_string(port);
    return DeviceDescription{id, {channel}};
}

MeterAccessPolicy access(const std::string& id, int32_t encrypt_type, const std::string& password)
{
    MeterAccessPolicy policy;
    policy.meter_id = id;
    policy.security_list = {MeterSecurity{static_cast<EncryptTypes>(encrypt_type), password}};
    return policy;
}
