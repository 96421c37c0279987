#include "sim_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dlms/error.h"
#include "sim_objects.h"

namespace sim {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr LocalSeconds kNever = std::numeric_limits<LocalSeconds>::max();

int64_t floor_to(int64_t t, int64_t step)
{
    return t / step * step - ((t % step < 0) ? step : 0);
}

LocalSeconds next_event_after(LocalSeconds t, double events_per_day, Rng& rng)
{
    if (!(events_per_day > 0))
        return kNever;
    const double mean = static_cast<double>(kDay) / events_per_day;
    const double gap = -std::log(1.0 - rng.uniform()) * mean;
    return t + std::max<int64_t>(1, static_cast<int64_t>(std::min(gap, 1e12)));
}

}  // namespace

MeterModel::MeterModel(MeterSettings settings, const SimClock& clock)
    : settings_(std::move(settings)), clock_(clock), secret_(settings_.secret), offset_(settings_.clock_offset),
      objects_(meter_objects()), shape_(load_shape_for(settings_.seed))
{
    dlms::SecuritySettings sec;
    sec.policy = settings_.security;
    sec.keys = settings_.keys;
    sec.system_title = settings_.system_title;
    sec.invocation_counter = 1;
    security_ = dlms::SecurityContext(sec);
    keys_ = settings_.keys;
    // Only ciphered meters have a security setup object, so plain meters' object lists stay as they were.
    if (settings_.security != dlms::SecurityPolicy::None || settings_.authentication == dlms::Authentication::HighGmac)
        objects_.push_back(security_setup_entry());
    const uint32_t cap = settings_.profile_entries;
    tables_.push_back(std::make_unique<ProfileTable>(dlms::Obis(1, 0, 99, 1, 0, 255), hour_profile_columns(), cap, kHour));
    tables_.push_back(std::make_unique<ProfileTable>(dlms::Obis(1, 0, 98, 2, 0, 255), energy_total_columns(), cap, kDay));
    tables_.push_back(std::make_unique<ProfileTable>(dlms::Obis(1, 0, 98, 1, 0, 255), energy_total_columns(), cap, 0));
    for (int log = 0; log < kEventLogs; ++log)
        tables_.push_back(std::make_unique<ProfileTable>(event_log_name(log), event_log_columns(log), cap, 0));

    Rng rng(hash_of(settings_.seed, 0x707A1));
    totals_ = {rng.range(100000, 50000000), rng.range(0, 200000), rng.range(10000, 9000000), rng.range(0, 500000)};
    if (shape_.export_ratio > 0)
        totals_[1] += rng.range(100000, 5000000);
    generated_until_ = floor_to(clock_now(), kHour) - static_cast<int64_t>(settings_.history_days) * kDay;
    for (int log = 0; log < kEventLogs; ++log) {
        event_rng_[static_cast<std::size_t>(log)] = Rng(hash_of(settings_.seed, 0xE7E47, static_cast<uint64_t>(log)));
        next_event_[static_cast<std::size_t>(log)] =
            next_event_after(generated_until_, settings_.events_per_day, event_rng_[static_cast<std::size_t>(log)]);
    }
    catch_up();
}

MeterModel::~MeterModel() = default;

LocalSeconds MeterModel::clock_now() const
{
    const LocalSeconds sim_now = clock_.now();
    const double days = static_cast<double>(sim_now - clock_.start()) / kDay;
    return sim_now + offset_ + static_cast<int64_t>(std::llround(settings_.drift_per_day * days));
}

void MeterModel::set_clock(LocalSeconds t)
{
    offset_ += t - clock_now();
}

const ProfileTable* MeterModel::table(const dlms::Obis& logical_name) const
{
    for (const auto& t : tables_)
        if (t->logical_name() == logical_name)
            return t.get();
    return nullptr;
}

ProfileTable* MeterModel::table_mut(const dlms::Obis& logical_name)
{
    return const_cast<ProfileTable*>(table(logical_name));
}

void MeterModel::record_event(int log, const std::array<uint32_t, 4>& cells)
{
    if (log < 0 || log >= kEventLogs)
        return;
    catch_up();
    tables_[3 + static_cast<std::size_t>(log)]->push(TableRow{clock_now(), cells});
    last_event_code_[static_cast<std::size_t>(log)] = static_cast<uint8_t>(cells[0]);
}

void MeterModel::catch_up()
{
    generate_until(clock_now());
}

void MeterModel::generate_until(LocalSeconds now)
{
    // A clock set years ahead must not stall the meter: beyond this span the energy is added in
    // one step and only the most recent rows are written.
    const int64_t max_span = std::max<int64_t>(settings_.history_days, 400) * kDay;
    const LocalSeconds target = floor_to(now, kHour);
    if (target - generated_until_ > max_span) {
        const LocalSeconds cut = target - max_span;
        const double hours = static_cast<double>(cut - generated_until_) / kHour;
        totals_[0] += static_cast<uint64_t>(hours * shape_.base_wh);
        totals_[2] += static_cast<uint64_t>(hours * shape_.base_wh * shape_.reactive_ratio);
        generated_until_ = cut;
        for (auto& t : next_event_)
            t = std::max(t, cut);
    }
    ProfileTable& hour = *tables_[0];
    ProfileTable& day = *tables_[1];
    ProfileTable& month = *tables_[2];
    for (LocalSeconds h = generated_until_ + kHour; h <= target; h += kHour) {
        const auto inc = hour_increments(settings_.seed, h - kHour, shape_);
        for (std::size_t i = 0; i < 4; ++i)
            totals_[i] += inc[i];
        hour.push(TableRow{h, inc});
        if (floor_to(h, kDay) == h) {
            const TableRow totals{h, {static_cast<uint32_t>(totals_[0]), static_cast<uint32_t>(totals_[1]),
                                      static_cast<uint32_t>(totals_[2]), static_cast<uint32_t>(totals_[3])}};
            day.push(totals);
            if (to_civil(h).day == 1)
                month.push(totals);
        }
    }
    generated_until_ = std::max(generated_until_, target);
    for (std::size_t log = 0; log < next_event_.size(); ++log) {
        while (next_event_[log] <= now) {
            const auto cells = random_event(static_cast<int>(log), event_rng_[log]);
            tables_[3 + log]->push(TableRow{next_event_[log], cells});
            last_event_code_[log] = static_cast<uint8_t>(cells[0]);
            next_event_[log] = next_event_after(next_event_[log], settings_.events_per_day, event_rng_[log]);
        }
    }
}

int MeterModel::begin_ciphered_association(const dlms::Bytes& client_title)
{
    const int rc = security_.set_peer_system_title(client_title);
    if (rc != dlms::Ok)
        return rc;
    security_.begin_association();
    for (const auto& seen : client_counters_)
        if (seen.first == client_title)
            security_.set_peer_counter_floor(seen.second);
    return dlms::Ok;
}

void MeterModel::remember_client_counter()
{
    if (!security_.peer_counter_seen())
        return;
    for (auto& seen : client_counters_) {
        if (seen.first == security_.peer_system_title()) {
            seen.second = security_.peer_counter();
            return;
        }
    }
    client_counters_.emplace_back(security_.peer_system_title(), security_.peer_counter());
}

}  // namespace sim
