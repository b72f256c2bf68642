#include "terminals/runtime/detect_providers.h"

#include "terminals/providers/provider_detection.h"
#include "terminals/providers/provider_search_path.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

Result<std::vector<ProviderInfo>> detect_providers(RuntimeState& runtime) {
  {
    // Probes take seconds; only the principal check runs under the lock.
    auto gate = terminal_gate(runtime);
    if (!gate) return std::move(gate).take_error();
  }
  return detect_provider_infos(provider_search_path(), own_executable_resolvable());
}

}  // namespace corvanta
