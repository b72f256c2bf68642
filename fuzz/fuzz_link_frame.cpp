// A text message from the backend on the Device Link: it is refused with a
// decoder message, or it decodes to one of the four frames, which can be
// copied and handled (an invoke answered with exactly one result of its own
// id, a welcome's figures turned into a bounded heartbeat period).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "device_link/frames.h"
#include "device_link/remote_dispatch.h"
#include "device_link/reply_cache.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  using namespace corvanta::device_link;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = decode_cloud_frame(text);
  if (!decoded) return 0;
  const CloudFrame frame = *decoded;  // copies recurse through the params

  if (const auto* welcome = std::get_if<WelcomeFrame>(&frame)) {
    const std::uint64_t period =
        heartbeat_period_seconds(welcome->heartbeat_seconds, welcome->stale_after_seconds);
    fuzz::require(period >= 5 && period <= kMaxHeartbeatFigureSeconds,
                  "the heartbeat period lies between 5 seconds and an hour");
  }
  if (const auto* invoke = std::get_if<InvokeFrame>(&frame)) {
    InvokeContext context;
    context.bound_user_id = "u-1";
    context.remote_control = true;
    context.installation_id = "installation";
    context.device_id = "d-1";
    context.descriptor = {"Desk (Corvanta)", "linux", "x86_64", "beta", "0.1.0", std::nullopt};
    context.app_version = "0.1.0";
    context.set_terminal_channel = [](const std::string& terminal, const std::string&) -> Status {
      if (terminal != "t-1") return fail("terminal not found");
      return {};
    };
    ReplyCache cache;
    const std::uint64_t now = 1'700'000'000'000;
    const Json result = handle_invoke(*invoke, context, cache, now);
    fuzz::require(result["type"] == "result" && result["id"] == invoke->id,
                  "an invoke is answered by a result of its own id");
    auto text_out = parse_json_strict(json_compact(result));
    fuzz::require(text_out.ok(), "the result is strict JSON");
    fuzz::require(handle_invoke(*invoke, context, cache, now) == result,
                  "a repeated invoke gets the cached reply");
  }
  return 0;
}
