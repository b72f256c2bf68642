/*
 * Finds an asset by exact, case-sensitive comparison in a linear scan; "/app.js" matches the entry
 * "app.js", and the first match wins.
 */
#include "shell/embedded_assets.h"

namespace corvanta::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace corvanta::shell
