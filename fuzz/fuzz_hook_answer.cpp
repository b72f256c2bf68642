// The desktop's HTTP response to a blocking hook call, as the hook bridge
// reads it: it is refused with a message, or its answer becomes at most one
// line of JSON for the agent, with a deny message of bounded length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_support.h"
#include "terminals/hook_bridge/hook_answer.h"
#include "terminals/hook_bridge/hook_json.h"
#include "terminals/hook_bridge/hook_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  auto answer = parse_desktop_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer || !answer->has_value()) return 0;
  for (std::string_view provider : {"claude-code", "codex"}) {
    for (std::string_view hook : {"PermissionRequest", "Elicitation", "Stop"}) {
      auto output = hook_answer(provider, hook, **answer);
      if (!output) continue;
      auto line = encode_hook_json(*output);
      if (!line) continue;  // reported by the bridge, never printed half
      fuzz::require(line->find('\n') == std::string::npos, "the answer is one line");
      auto again = parse_hook_json(*line);
      fuzz::require(again.ok() && *again == *output, "the printed answer reads back");
      const auto& decision = (*output)["hookSpecificOutput"];
      if (decision.contains("decision") && decision["decision"].contains("message")) {
        const auto& message = decision["decision"]["message"].get_ref<const std::string&>();
        fuzz::require(utf8_length(message) <= kDenyMessageMaxChars,
                      "the deny message is cut to its limit");
      }
    }
  }
  return 0;
}
