// The plug-in setup catalog as the runtime reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvanta {

struct NativePluginStep {
  std::string input;  // run in a shell or typed into the agent
};

struct NativePluginRecipe {
  std::string provider;  // a provider identifier
  std::string mode;      // "shell" or "provider-prompt"
  std::vector<NativePluginStep> steps;
};

struct NativePluginCatalog {
  std::string schema;
  std::vector<NativePluginRecipe> providers;
};

/// Reads a catalog strictly (duplicate keys refused); unknown members, such
/// as "catalogVersion", "pluginRepository" and the steps' "label", are
/// ignored. Fails with the parser's message, e.g. "missing field `mode`".
Result<NativePluginCatalog> parse_native_plugin_catalog(std::string_view text);

}  // namespace corvanta
