/*
 * Turns the system clock's reading into whole milliseconds, dropping any fraction.
 */
#include "common/clock.h"

#include <chrono>

namespace corvanta {

std::uint64_t now_millis() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace corvanta
