// One line of the supervisor's READY / START handshake.
#pragma once

#include <string>

#include "common/result.h"

namespace corvanta {

/// Longest handshake line before its LF.
inline constexpr std::size_t kHandshakeLineLimit = 512;

/// Reads byte by byte up to LF, so nothing after the line is consumed. Fails
/// with "terminal supervisor handshake was incomplete or too large" (end of
/// stream first, or more than 512 bytes), "terminal supervisor sent invalid
/// text" (not UTF-8) or "could not read terminal supervisor handshake:
/// {error}". The LF is not returned.
Result<std::string> read_handshake_line(int fd);

}  // namespace corvanta
