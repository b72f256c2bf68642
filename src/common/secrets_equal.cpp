/*
 * Compares two byte strings, calling sodium_memcmp only for equal, nonzero lengths.
 */
#include "common/secrets_equal.h"

#include <sodium.h>

namespace corvanta {

bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace corvanta
