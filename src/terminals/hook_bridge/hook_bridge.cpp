#include "terminals/hook_bridge/hook_bridge.h"

#include <cstdlib>
#include <cstring>

#include "common/diagnostics.h"
#include "terminals/hook_bridge/hook_arguments.h"

namespace corvanta {
namespace {

void report(const std::string& message) {
  const char* debug = std::getenv("CORVANTA_TERMINAL_EVENTS_DEBUG");
  if (debug != nullptr && std::strcmp(debug, "1") == 0) diag::hook_bridge(message);
}

}  // namespace

void run_hook_bridge(const std::vector<std::string>& args) {
  auto parsed = parse_hook_arguments(args);
  if (!parsed) {
    report(parsed.error());
    return;
  }
}

}  // namespace corvanta
