#include "terminals/runtime/reconcile.h"

namespace corvanta {

Status reconcile_stale_terminals(TerminalRuntime&, bool) { return {}; }

}  // namespace corvanta
