/*
 * Writes prefixed messages to standard error; the named functions differ only in the prefix they
 * pass to `line`.
 */
#include "common/diagnostics.h"

#include <unistd.h>

#include <string>

#include "common/file_write.h"

namespace corvanta::diag {

// Assembles prefix, message and newline in one buffer before writing. A failed write is ignored,
// as there is nowhere left to report it.
void line(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  (void)write_all(STDERR_FILENO, text);
}

void terminals(std::string_view message) { line("[desktop terminals] ", message); }
void device_link(std::string_view message) { line("[device link] ", message); }
void supervisor(std::string_view message) { line("Corvanta terminal supervisor: ", message); }
void hook_bridge(std::string_view message) { line("[corvanta terminal events] ", message); }

}  // namespace corvanta::diag
