// Placeholder bodies until the watchdog and supervisor land.
#include "terminals/watchdog/crash_watchdog.h"
#include "terminals/watchdog/supervisor.h"

namespace corvanta {

void run_watchdog(std::string_view, std::string_view, std::string_view) {}

Result<int> run_supervisor(std::string_view, std::string_view, std::string_view) {
  return fail("terminal supervisor address was invalid");
}

}  // namespace corvanta
