// The terminals of one workspace, as the user interface lists them.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Reconciles stale records first (without waiting), then returns the bound
/// principal's records on this device in the workspace, archived ones
/// included, newest updatedAt first (ties keep their order). Fails with the
/// gate's, the reconciliation's or the "workspace ID" check's message.
Result<std::vector<TerminalRecord>> terminal_list(RuntimeState& runtime,
                                                  std::string_view workspace_id);

}  // namespace corvanta
