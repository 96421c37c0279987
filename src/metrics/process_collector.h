#pragma once
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes and
// process_start_time_seconds of this process, read from /proc at each scrape.
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace metrics {

class ProcessCollector : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;
};

} // namespace metrics
