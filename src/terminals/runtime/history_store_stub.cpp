// Placeholder bodies until the history store lands.
#include "terminals/runtime/history_store.h"

namespace corvanta {

Result<LoadedHistory> load_history(const std::string&) { return LoadedHistory{}; }
Status save_history(TerminalRuntime&) { return {}; }

}  // namespace corvanta
