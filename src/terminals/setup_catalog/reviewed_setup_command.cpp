/*
 * Picks one provider's recipe out of the catalog and reduces it to a single command plus a flag
 * saying where it runs. The catalog is parsed and its schema checked before any recipe is looked
 * at, and the mode is settled before the steps are read.
 */
#include "terminals/setup_catalog/reviewed_setup_command.h"

#include <vector>

#include "common/text.h"
#include "terminals/setup_catalog/embedded_catalog.h"
#include "terminals/setup_catalog/native_plugin_catalog.h"

namespace corvanta {
namespace {

constexpr std::string_view kCatalogSchema = "corvanta.desktop-terminal-integrations.v1";
constexpr std::size_t kStepLimit = 2000;

}  // namespace

Result<ReviewedSetupCommand> reviewed_setup_command(TerminalProvider provider) {
  return reviewed_setup_command_from(embedded_setup_catalog(), provider);
}

Result<ReviewedSetupCommand> reviewed_setup_command_from(std::string_view catalog_text,
                                                         TerminalProvider provider) {
  if (provider == TerminalProvider::shell) return fail("generic shell setup is not supported");
  auto catalog = parse_native_plugin_catalog(catalog_text);
  if (!catalog) return fail("the embedded plugin setup catalog was invalid: " + catalog.error());
  if (catalog->schema != kCatalogSchema) {
    return fail("the embedded plugin setup catalog schema was unsupported");
  }

  const NativePluginRecipe* recipe = nullptr;
  for (const auto& candidate : catalog->providers) {
    // The first entry with this identifier wins and later duplicates are ignored. The pointer
    // refers into the catalog, which must stay unchanged while it is used.
    if (candidate.provider == provider_id(provider)) {
      recipe = &candidate;
      break;
    }
  }
  if (recipe == nullptr) {
    return fail("no reviewed plugin setup exists for " + std::string(provider_label(provider)));
  }
  const bool run_in_shell = recipe->mode == "shell";
  if (!run_in_shell && recipe->mode != "provider-prompt") {
    return fail("the embedded plugin setup mode was unsupported");
  }

  std::vector<std::string> inputs;
  for (const auto& step : recipe->steps) {
    // Every step is checked whatever the mode, so a bad second step also fails a provider-prompt
    // recipe, which would use only the first.
    auto input = required_text(step.input, "plugin setup command", kStepLimit);
    if (!input) return std::move(input).take_error();
    inputs.push_back(std::move(*input));
  }

  if (run_in_shell) {
    // One login shell runs the steps in order and stops at the first failure.
    std::string joined;
    for (const auto& input : inputs) {
      // Steps "a", "b" and "c" become "a && b && c".
      if (!joined.empty()) joined += " && ";
      joined += input;
    }
    return ReviewedSetupCommand{std::move(joined), true};
  }
  if (inputs.empty()) return fail("the embedded plugin setup had no first step");
  return ReviewedSetupCommand{std::move(inputs.front()), false};
}

}  // namespace corvanta
