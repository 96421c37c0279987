#include "sim_log.h"

#include <easylogging++.h>

#include <QDebug>
#include <atomic>

namespace sim {
namespace log {

namespace {
std::atomic<int> g_level{Normal};
}

void set_level(int level)
{
    g_level = level;
}

int level()
{
    return g_level.load(std::memory_order_relaxed);
}

void info(uint32_t meter, const std::string& text)
{
    if (enabled(Normal))
        CLOG(INFO, "default") << "meter " + std::to_string(meter) + ": " + text;
}

void warning(uint32_t meter, const std::string& text)
{
    if (enabled(Normal))
        CLOG(WARNING, "default") << "meter " + std::to_string(meter) + ": " + text;
}

void wire(uint32_t meter, const char* direction, const dlms::Bytes& bytes)
{
    if (enabled(Wire))
        qDebug().noquote() << QString::fromStdString("meter " + std::to_string(meter) + " " + direction + ": " + dlms::to_hex(bytes));
}

void line(const std::string& text)
{
    CLOG(INFO, "default") << text;
}

void warning_line(const std::string& text)
{
    CLOG(WARNING, "default") << text;
}

}  // namespace log
}  // namespace sim
