/*
 * Turns detection results into JSON, taking the texts from the provider table and the flags from
 * the ProviderInfo itself.
 */
#include "terminals/providers/provider_info.h"

#include <string>

namespace corvanta {

Json provider_info_json(const ProviderInfo& info) {
  Json out = Json::object();
  out["provider"] = std::string(provider_id(info.provider));
  out["label"] = std::string(provider_label(info.provider));
  out["executable"] = std::string(provider_executable(info.provider));
  out["installed"] = info.installed;
  out["supportsExactResume"] = info.supports_exact_resume;
  out["eventBridgeReady"] = info.event_bridge_ready;
  return out;
}

// Starts from an explicit array, so an empty list gives [] and not null.
Json provider_infos_json(const std::vector<ProviderInfo>& infos) {
  Json out = Json::array();
  for (const auto& info : infos) out.push_back(provider_info_json(info));
  return out;
}

}  // namespace corvanta
