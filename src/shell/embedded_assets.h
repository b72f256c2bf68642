// The user interface's files, compiled into the executable.
#pragma once

#include <span>
#include <string_view>

namespace corvanta::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to the UI root, without a leading slash
  std::string_view content_type;
  std::string_view bytes;
};

/// The table generated from the UI directory at build time.
std::span<const EmbeddedAsset> embedded_assets();

/// The asset served for a decoded request path: "/" is "index.html";
/// nullptr when no asset has that path.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

}  // namespace corvanta::shell
