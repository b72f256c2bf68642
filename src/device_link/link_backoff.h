// The wait between failed link attempts: exponential from 1 s to 30 s with
// ±15 % jitter drawn from the wall clock's sub-second nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvanta::device_link {

/// 0 for attempt 0; otherwise 1000 << min(attempt - 1, 20), capped at 30000.
std::uint64_t backoff_base_millis(std::uint32_t attempt);

/// r in [0, 1) from the sub-second nanoseconds (lowest bit set, one
/// xorshift step, modulo 10000).
double backoff_jitter(std::uint64_t subsecond_nanos);

/// base × (1 + 0.15 × (2r − 1)), rounded half away from zero, never below 0.
std::uint64_t backoff_delay_millis(std::uint32_t attempt, std::uint64_t subsecond_nanos);

/// The delay for `attempt` with the jitter of the current wall clock.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

}  // namespace corvanta::device_link
