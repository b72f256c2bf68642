/*
 * Lists the records of one workspace after bringing stale ones up to date. The gate supplies the
 * scope, and its ticket is held throughout. Matching records are copied under the registry lock
 * and sorted after it is released.
 */
#include "terminals/runtime/terminal_list.h"

#include <algorithm>

#include "common/text.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/reconcile.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

Result<std::vector<TerminalRecord>> terminal_list(RuntimeState& runtime,
                                                  std::string_view workspace_id) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  // Comes before the filter so that the copied records show reconciled states. A failure here ends
  // the call rather than returning an outdated list.
  if (auto reconciled = reconcile_stale_terminals(runtime, false); !reconciled) {
    return std::move(reconciled).take_error();
  }
  auto workspace = required_text(workspace_id, "workspace ID", 200);
  if (!workspace) return std::move(workspace).take_error();

  std::vector<TerminalRecord> records;
  {
    auto registry = runtime.registry.lock();
    for (const auto& [id, record] : *registry) {
      // All three must match, so records of another principal or device are left out even when the
      // workspace ID is the same.
      if (record.scope_id == gate->scope && record.device_id == runtime.device_id &&
          record.workspace_id == *workspace) {
        records.push_back(record);
      }
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return records;
}

}  // namespace corvanta
