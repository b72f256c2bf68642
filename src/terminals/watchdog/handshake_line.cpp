/*
 * Pulls one LF-ended line off a descriptor with single-byte reads, retrying interrupted ones, and
 * returns it only when it is valid UTF-8.
 */
#include "terminals/watchdog/handshake_line.h"

#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "common/text.h"

namespace corvanta {

Result<std::string> read_handshake_line(int fd) {
  std::string line;
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("could not read terminal supervisor handshake: " + last_os_error());
    }
    if (got == 0) return fail("terminal supervisor handshake was incomplete or too large");
    if (byte == '\n') break;
    // Tested after the LF check, so 512 bytes and then LF pass, while a 513th byte fails.
    if (line.size() == kHandshakeLineLimit) {
      return fail("terminal supervisor handshake was incomplete or too large");
    }
    line.push_back(byte);
  }
  if (!valid_utf8(line)) return fail("terminal supervisor sent invalid text");
  return line;
}

}  // namespace corvanta
