/*
 * Computes the retry wait as a capped doubling base times a jitter factor; only backoff_delay
 * reads the clock, so the other functions give the same result for the same input.
 */
#include "device_link/link_backoff.h"

#include <algorithm>
#include <cmath>

namespace corvanta::device_link {

std::uint64_t backoff_base_millis(std::uint32_t attempt) {
  if (attempt == 0) return 0;
  // Attempt 3 gives 1000 << 2 = 4000 and attempt 6 gives 32000, cut to 30000. Capping the shift
  // keeps huge attempt numbers from overflowing.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 20);
  return std::min<std::uint64_t>(std::uint64_t{1000} << shift, 30000);
}

double backoff_jitter(std::uint64_t subsecond_nanos) {
  // Xorshift maps 0 to 0, so one bit is forced on.
  std::uint64_t x = subsecond_nanos | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<double>(x % 10000) / 10000.0;
}

std::uint64_t backoff_delay_millis(std::uint32_t attempt, std::uint64_t subsecond_nanos) {
  const double base = static_cast<double>(backoff_base_millis(attempt));
  const double r = std::min(backoff_jitter(subsecond_nanos), 1.0);
  // At base 1000, r = 0 gives 850 and r = 0.5 gives 1000. Jitter comes after the cap, so a base of
  // 30000 can reach almost 34500.
  const double delay = std::round(base * (1.0 + 0.15 * (2.0 * r - 1.0)));
  return delay <= 0.0 ? 0 : static_cast<std::uint64_t>(delay);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  std::uint64_t nanos = 1;  // before the epoch
  if (since_epoch.count() >= 0) {
    nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch).count() %
                                       1000000000);
  }
  return milliseconds(static_cast<milliseconds::rep>(backoff_delay_millis(attempt, nanos)));
}

}  // namespace corvanta::device_link
