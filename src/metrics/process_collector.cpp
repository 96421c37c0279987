#include "process_collector.h"

#include <fstream>
#include <sstream>
#include <string>

#include <time.h>
#include <unistd.h>

namespace metrics {
namespace {

prometheus::MetricFamily one_value(const char* name, const char* help, prometheus::MetricType type, double value)
{
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return prometheus::MetricFamily{name, help, type, {metric}};
}

// Seconds since the epoch at which the system booted, from /proc/stat's btime.
double boot_time()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            double value = 0;
            stat >> value;
            return value;
        }
        stat.ignore(1 << 20, '\n');
    }
    return 0;
}

} // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!std::getline(file, line))
        return {};
    // The command name in parentheses may hold spaces: fields are counted after its closing one.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0, vsize = 0, rss_pages = 0;
    // Field 3 (state) is the first after the name; utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    for (int index = 3; index <= 24 && (fields >> field); ++index) {
        switch (index) {
        case 14: utime = std::stod(field); break;
        case 15: stime = std::stod(field); break;
        case 22: start = std::stod(field); break;
        case 23: vsize = std::stod(field); break;
        case 24: rss_pages = std::stod(field); break;
        default: break;
        }
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    using prometheus::MetricType;
    return {
        one_value("process_cpu_seconds_total", "User and system CPU time spent in seconds.", MetricType::Counter,
                  (utime + stime) / ticks),
        one_value("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                  rss_pages * page),
        one_value("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize),
        one_value("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                  MetricType::Gauge, boot_time() + start / ticks),
    };
}

} // namespace metrics
