// A text frame from a UI client on /ipc, as the command bridge decodes it:
// a frame never crashes the bridge, gets at most one reply, and the reply is
// JSON carrying the frame's own ID.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_support.h"
#include "shell/bridge.h"
#include "shell/client_link.h"
#include "shell/command_args.h"

namespace corvanta::shell {
namespace {

class RecordingLink final : public detail::ClientLink {
 public:
  RecordingLink() : ClientLink(1) {}
  bool send(std::string text) override {
    sent.push_back(std::move(text));
    return true;
  }
  std::vector<std::string> sent;
};

// One command of each run mode, with typed arguments like the real ones.
detail::Bridge& bridge() {
  static detail::Bridge* instance = [] {
    auto* b = new detail::Bridge(detail::Bridge::Hooks{
        [](std::function<void()> work) { work(); }, [] { return true; }});
    b->add_command(make_command("fuzz:echo", RunMode::direct,
                                [](const Json& args, const CallContext&) -> Result<Json> {
                                  return args;
                                }));
    b->add_command(make_command(
        "fuzz:resize", RunMode::blocking,
        with_args(
            [](const ArgReader& args) {
              return Json{{"id", args.string("terminalId")},
                          {"cols", args.u16("cols")},
                          {"rows", args.optional_u16("rows").value_or(24)},
                          {"mode", args.one_of("mode", {"a", "b"})},
                          {"value", args.value("value")}};
            },
            [](Json decoded, const CallContext&) -> Result<Json> { return decoded; })));
    b->add_command(make_async_command(
        "fuzz:later", [](const Json& args, const CallContext&, Reply reply) {
          if (args.is_string()) throw std::runtime_error("thrown by the handler");
          reply(Json(args.is_object()));
        }));
    return b;
  }();
  return *instance;
}

}  // namespace
}  // namespace corvanta::shell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = std::make_shared<shell::RecordingLink>();
  std::shared_ptr<shell::detail::ClientLink> as_link = link;
  shell::bridge().connected(as_link);
  shell::bridge().on_text(as_link, text);
  shell::bridge().disconnected(as_link);

  fuzz::require(link->sent.size() <= 1, "a frame gets at most one reply");
  if (link->sent.empty()) return 0;
  auto reply = parse_json_strict(link->sent.front());
  fuzz::require(reply.ok() && reply->is_object(), "the reply is a JSON object");
  auto frame = parse_json_strict(text);
  fuzz::require(frame.ok() && frame->is_object() && frame->contains("id") &&
                    (*frame)["id"] == (*reply)["id"],
                "the reply carries the frame's ID");
  return 0;
}
