#include "meter_guard.h"

namespace {
constexpr int64_t margin_sec = 30;
constexpr int64_t transport_connect_sec = 20; // the TCP connect blocks this long at most
constexpr int64_t connection_frames = 3;      // SNRM, AARQ, authentication
constexpr int64_t frames_per_script = 10;     // block transfer of a profile buffer takes several

int64_t per_frame(uint16_t answer_timeout_sec)
{
    return answer_timeout_sec == 0 ? 1 : answer_timeout_sec;
}
} // namespace

int64_t MeterGuard::budget_seconds(std::size_t scripts, uint16_t answer_timeout_sec)
{
    const int64_t frames = connection_frames + frames_per_script * static_cast<int64_t>(scripts);
    return margin_sec + transport_connect_sec + frames * per_frame(answer_timeout_sec);
}

void MeterGuard::arm(std::size_t scripts, uint16_t answer_timeout_sec)
{
    armed_ = true;
    started_ms_ = clock_.monotonic_ms();
    budget_ = budget_seconds(scripts, answer_timeout_sec);
}

void MeterGuard::extend_for_script(uint16_t answer_timeout_sec)
{
    if (armed_)
        budget_ += frames_per_script * per_frame(answer_timeout_sec);
}

bool MeterGuard::expired()
{
    if (!armed_)
        return false;
    return clock_.monotonic_ms() - started_ms_ >= budget_ * 1000;
}
