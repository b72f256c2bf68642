// Comparing secrets (tokens, nonces, keys) without leaking through timing
// how much of a guess was right. Any thread.
#pragma once

#include <string_view>

namespace corvanta {

/// True when `a` and `b` hold the same bytes. Texts of equal length are
/// compared in constant time; only the lengths are compared openly.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace corvanta
