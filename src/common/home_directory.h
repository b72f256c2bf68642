// The user's home directory.
#pragma once

#include <string>

#include "common/result.h"

namespace corvanta {

/// HOME when set and non-empty, else the password database's entry. Fails
/// with "the home directory could not be determined".
Result<std::string> home_directory();

}  // namespace corvanta
