// A text frame from a UI client on /ipc, as the command bridge decodes it:
// a frame never crashes the bridge, a call that carries an ID gets exactly
// one reply, and the reply is JSON carrying the frame's own ID.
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
  bool send_output(std::uint64_t, std::string text) override { return send(std::move(text)); }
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
  if (!link->sent.empty()) {
    auto reply = parse_json_strict(link->sent.front());
    fuzz::require(reply.ok() && reply->is_object() && reply->contains("id"),
                  "the reply is a JSON object with an ID");
  }

  // A call that carries an ID waits for its reply: a frame that reads as an
  // object with one (even one that repeats a key, so the strict decoder
  // refuses it) is answered exactly once, under its own ID.
  Json frame = Json::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object() || frame.contains("response")) return 0;
  auto id = frame.find("id");
  if (id == frame.end() || !(id->is_number_integer() || id->is_string())) return 0;
  fuzz::require(link->sent.size() == 1, "a call with an ID gets a reply");
  auto reply = parse_json_strict(link->sent.front());
  // With the ID itself repeated, either of its values names the call.
  fuzz::require((*reply)["id"] == *id || !parse_json_strict(text).ok(),
                "the reply carries the frame's ID");
  return 0;
}
