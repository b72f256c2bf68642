/*
 * Decides whether a terminal operation may proceed and for which scope, and looks up terminals on
 * behalf of that scope. The gate takes the operation lock, checks access and hands both lock and
 * scope to the caller in a ticket.
 */
#include "terminals/runtime/access_gate.h"

#include "common/text.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

Result<GateTicket> terminal_gate(RuntimeState& runtime) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  // Taken before the access check and moved into the ticket, so the lock stays held from the check
  // until the ticket is destroyed. A failed check releases it on return.
  OperationLock lock(runtime);
  auto scope = check_terminal_access(runtime);
  if (!scope) return std::move(scope).take_error();
  return GateTicket{std::move(lock), std::move(scope).value()};
}

Result<std::string> check_terminal_access(RuntimeState& runtime) {
  auto access = runtime.access.lock();
  if (!access->access_open) {
    return fail("terminal access is paused during the account transition");
  }
  if (!access->principal_scope) return fail("no authenticated terminal principal is bound");
  return *access->principal_scope;
}

Result<TerminalRecord> find_owned_terminal(RuntimeState& runtime, std::string_view scope,
                                           std::string_view terminal_id) {
  auto owner = required_text(scope, "terminal owner", 512);
  if (!owner) return std::move(owner).take_error();
  std::optional<TerminalRecord> found;
  {
    auto registry = runtime.registry.lock();
    auto it = registry->find(std::string(terminal_id));
    // A terminal of another owner or device gives the same error as one that does not exist.
    if (it == registry->end() || it->second.scope_id != *owner ||
        it->second.device_id != runtime.device_id) {
      return fail("terminal not found");
    }
    // Copied so that the registry lock can be released before the sessions lock is taken.
    found = it->second;
  }
  {
    auto sessions = runtime.sessions.lock();
    if (sessions->stopping.count(found->id)) {
      return fail("this terminal is stopping; try again once it has stopped");
    }
  }
  return std::move(*found);
}

}  // namespace corvanta
