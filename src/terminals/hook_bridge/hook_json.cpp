/*
 * Wraps the JSON library's parser and writer so that their exceptions become Result errors.
 */
#include "terminals/hook_bridge/hook_json.h"

#include <stdexcept>
#include <string>

#include "common/json.h"
#include "common/json_error_text.h"

namespace corvanta {
namespace {

// A type of its own keeps the depth error apart from the library's exceptions, so its text is
// passed on unchanged.
class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("recursion limit exceeded") {}
};

}  // namespace

Result<HookJson> parse_hook_json(std::string_view text) {
  auto bound_depth = [](int depth, HookJson::parse_event_t event, HookJson&) {
    // The outermost container is reported at depth 0, so 128 nested containers pass and the 129th,
    // at depth 128, is refused as it opens.
    if ((event == HookJson::parse_event_t::object_start ||
         event == HookJson::parse_event_t::array_start) &&
        depth >= kHookJsonMaxDepth) {
      throw TooDeep();
    }
    return true;
  };
  try {
    return HookJson::parse(text.begin(), text.end(), bound_depth);
  } catch (const TooDeep& e) {
    return fail(e.what());
  } catch (const HookJson::exception& e) {
    return fail(json_error_text(e));
  }
}

Result<std::string> encode_hook_json(const HookJson& value) {
  try {
    // dump throws on a string that is not valid UTF-8, so encoding needs its own catch.
    return value.dump();
  } catch (const HookJson::exception& e) {
    return fail(json_error_text(e));
  }
}

}  // namespace corvanta
