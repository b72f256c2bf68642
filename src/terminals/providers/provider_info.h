// One provider's detection result.
#pragma once

#include <vector>

#include "common/json.h"
#include "terminals/providers/provider.h"

namespace corvanta {

struct ProviderInfo {
  TerminalProvider provider = TerminalProvider::claude_code;
  bool installed = false;              // found on the desktop PATH
  bool supports_exact_resume = false;  // the exact-resume probe succeeded
  bool event_bridge_ready = false;     // installed, not shell, own executable resolvable
};

/// {"provider", "label", "executable", "installed", "supportsExactResume",
/// "eventBridgeReady"}, in that order.
Json provider_info_json(const ProviderInfo& info);

/// A JSON array of provider_info_json, in the given order.
Json provider_infos_json(const std::vector<ProviderInfo>& infos);

}  // namespace corvanta
