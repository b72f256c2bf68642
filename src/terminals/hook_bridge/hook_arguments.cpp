/*
 * Reads the hook arguments as name and value pairs and checks the values once all pairs are read.
 */
#include "terminals/hook_bridge/hook_arguments.h"

#include <optional>

namespace corvanta {

Result<HookArguments> parse_hook_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> provider;
  std::optional<std::string> delivery;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    // A name without a value fails here: with "--provider", "codex", "--delivery" the third item
    // has index 2 and no item 3.
    if ((option != "--provider" && option != "--delivery") || i + 1 >= args.size()) {
      return fail("invalid terminal hook arguments");
    }
    (option == "--provider" ? provider : delivery) = args[i + 1];
  }
  if (!provider) return fail("terminal hook provider was missing");
  if (*provider != "claude-code" && *provider != "codex" && *provider != "cursor" &&
      *provider != "kimi-code") {
    return fail("terminal hook provider is unsupported");
  }
  // Without --delivery the call counts as async, so blocking is false.
  std::string chosen = delivery.value_or("async");
  if (chosen != "blocking" && chosen != "async") {
    return fail("terminal hook delivery is unsupported");
  }
  return HookArguments{*provider, chosen == "blocking"};
}

}  // namespace corvanta
