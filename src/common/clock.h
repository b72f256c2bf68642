// Wall-clock time for records and wire messages.
#pragma once

#include <cstdint>

namespace corvanta {

/// Milliseconds since the Unix epoch; 0 before the epoch, saturating.
std::uint64_t now_millis();

}  // namespace corvanta
