#include "sim_generator.h"

#include <cmath>

namespace sim {

namespace {

// Share of the daily average per hour of the day: low at night, peaks in the morning and evening.
constexpr double kDailyCurve[24] = {0.45, 0.40, 0.38, 0.37, 0.38, 0.50, 0.85, 1.20, 1.25, 1.05, 0.95, 0.95,
                                    1.00, 0.95, 0.90, 0.95, 1.05, 1.30, 1.65, 1.80, 1.70, 1.45, 1.05, 0.70};

dlms::CaptureObject value_of(uint16_t class_id, const dlms::Obis& ln)
{
    return dlms::CaptureObject{class_id, ln, 2, 0};
}

std::vector<Column> energy_columns(uint8_t d)
{
    std::vector<Column> cols;
    for (uint8_t c = 1; c <= 4; ++c)
        cols.push_back(Column{value_of(dlms::cosem_class::Register, dlms::Obis(1, 0, c, d, 0, 255)), CellType::UInt32});
    return cols;
}

}  // namespace

LoadShape load_shape_for(uint64_t meter_seed)
{
    Rng rng(hash_of(meter_seed, 0x10AD));
    LoadShape s;
    s.base_wh = 150.0 + rng.uniform() * 1850.0;
    s.reactive_ratio = 0.1 + rng.uniform() * 0.4;
    // One meter in five has a small generator on its side and exports at noon.
    s.export_ratio = rng.range(0, 4) == 0 ? 0.2 + rng.uniform() * 0.5 : 0.0;
    return s;
}

std::array<uint32_t, 4> hour_increments(uint64_t meter_seed, LocalSeconds hour_start, const LoadShape& shape)
{
    const int64_t hour_index = hour_start / 3600;
    Rng rng(hash_of(meter_seed, static_cast<uint64_t>(hour_index)));
    const int hour_of_day = static_cast<int>(((hour_index % 24) + 24) % 24);
    const double noise = 0.75 + rng.uniform() * 0.5;
    const double active = shape.base_wh * kDailyCurve[hour_of_day] * noise;
    const double sun = std::max(0.0, 1.0 - std::abs(hour_of_day - 13) / 5.0);
    const double exported = shape.export_ratio * shape.base_wh * sun * (0.5 + rng.uniform());
    const double reactive = active * shape.reactive_ratio * (0.9 + rng.uniform() * 0.2);
    const double capacitive = active * 0.02 * rng.uniform();
    return {static_cast<uint32_t>(std::lround(active)), static_cast<uint32_t>(std::lround(exported)),
            static_cast<uint32_t>(std::lround(reactive)), static_cast<uint32_t>(std::lround(capacitive))};
}

std::vector<Column> hour_profile_columns()
{
    return energy_columns(29);
}

std::vector<Column> energy_total_columns()
{
    return energy_columns(8);
}

dlms::Obis event_log_name(int log)
{
    return dlms::Obis(0, 0, 99, 98, static_cast<uint8_t>(log), 255);
}

dlms::Obis event_code_name(int log)
{
    return dlms::Obis(0, 0, 96, 11, static_cast<uint8_t>(log), 255);
}

std::vector<Column> event_log_columns(int log)
{
    std::vector<Column> cols{Column{value_of(dlms::cosem_class::Data, event_code_name(log)), CellType::UInt8}};
    auto add = [&cols](uint16_t class_id, const dlms::Obis& ln, CellType type) {
        cols.push_back(Column{value_of(class_id, ln), type});
    };
    switch (log) {
    case 0:  // voltage: the voltage seen (0.1 V), how long it lasted (s), the phase
        add(dlms::cosem_class::Register, dlms::Obis(1, 0, 12, 7, 0, 255), CellType::UInt16);
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 100, 255), CellType::UInt16);
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 101, 255), CellType::UInt8);
        break;
    case 3:  // programming: client SAP, interface
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 102, 255), CellType::UInt8);
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 103, 255), CellType::UInt8);
        break;
    case 5:  // communication and access: interface, client SAP, outcome, repeat count
    case 6:
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 103, 255), CellType::UInt8);
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 102, 255), CellType::UInt8);
        add(dlms::cosem_class::Data, dlms::Obis(0, 0, 96, 11, 104, 255), CellType::UInt8);
        break;
    default:
        break;
    }
    return cols;
}

std::array<uint32_t, 4> random_event(int log, Rng& rng)
{
    std::array<uint32_t, 4> c{};
    c[0] = rng.range(1, 20);
    switch (log) {
    case 0: {
        const bool sag = rng.range(0, 1) == 0;
        c[0] = rng.range(1, 12);
        c[1] = sag ? rng.range(1500, 2000) : rng.range(2450, 2750);
        c[2] = rng.range(1, 900);
        c[3] = rng.range(1, 3);
        break;
    }
    case 3:
        c[1] = rng.range(0, 1) == 0 ? 48 : 32;
        c[2] = rng.range(1, 3);
        break;
    case 5:
    case 6:
        c[1] = rng.range(1, 3);
        c[2] = rng.range(0, 2) == 0 ? 16 : (rng.range(0, 1) == 0 ? 32 : 48);
        c[3] = rng.range(0, 1);
        break;
    default:
        break;
    }
    return c;
}

}  // namespace sim
