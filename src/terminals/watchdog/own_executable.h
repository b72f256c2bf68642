// Where this process's executable lives, as the kernel reports it.
#pragma once

#include <string>

#include "common/result.h"

namespace corvanta {

/// Reads a /proc/{pid}/exe style link, keeping at most `max_bytes` bytes. A
/// file replaced while running (an update) reads as "{path} (deleted)"; that
/// suffix is dropped so the process keeps its original path. Fails with the
/// operating-system error text.
Result<std::string> read_executable_link(const std::string& link, std::size_t max_bytes);

/// This process's executable, from /proc/self/exe; fails with the
/// operating-system error text.
Result<std::string> own_executable_path();

}  // namespace corvanta
