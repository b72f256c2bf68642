// Deciding and answering invokes, and the reply cache.
#include <gtest/gtest.h>

#include "device_link/remote_dispatch.h"

namespace corvanta::device_link {
namespace {

// Passed as `now` in place of a real clock, so deadlines and cache ages can be tested to the
// millisecond.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Builds a frame the fixture's default context serves: the bound user, session auth and a deadline
// one second ahead. The ID comes from the method name, so two frames for the same method share it
// and the second gets the first one's cached reply. Tests that need a fresh decision set their own
// ID.
InvokeFrame invoke(std::string method, Json params = Json::object()) {
  InvokeFrame frame;
  // Must run before `method` is moved into the frame below, or the ID would be built from a
  // moved-from string.
  frame.id = "inv-" + method;
  frame.actor.user_id = "user-1";
  frame.actor.origin = "web";
  frame.auth = {1, "session"};
  frame.method = std::move(method);
  frame.params = std::move(params);
  frame.deadline_at = kNow + 1000;
  return frame;
}

// GoogleTest constructs a new fixture for each test, so the cache starts empty and the call count
// at 0. Within one test the cache is shared by all its calls.
struct Dispatch : ::testing::Test {
  int channel_calls = 0;
  InvokeContext context;
  ReplyCache cache;

  Dispatch() {
    context.bound_user_id = "user-1";
    context.remote_control = true;
    context.installation_id = "inst";
    context.descriptor = {"Desk (Corvanta)", "linux", "x86_64", "beta", "0.1", std::nullopt};
    context.app_version = "0.1.0-build.103";
    // Stub for the terminal side. It counts a call before checking it, so `channel_calls` tells
    // whether a reply was worked out anew or came from the cache. A channel of 512 bytes passes
    // and one of 513 fails.
    context.set_terminal_channel = [this](const std::string& terminal, const std::string& channel) -> Status {
      ++channel_calls;
      if (terminal != "t-1") return fail("terminal not found");
      if (channel.size() > 512) return fail("channel id is invalid");
      return {};
    };
  }

  // Returns "ok" or the refusal's message, and checks on the way that a refusal is `denied` and
  // not retryable. It goes through the shared cache, so a reused ID returns the old answer even if
  // the context has changed since.
  std::string refusal(const InvokeFrame& frame, std::uint64_t now = kNow) {
    Json result = handle_invoke(frame, context, cache, now);
    if (result["ok"].get<bool>()) return "ok";
    EXPECT_EQ(result["error"]["code"], "denied");
    EXPECT_EQ(result["error"]["retryable"], false);
    return result["error"]["message"].get<std::string>();
  }
};

TEST_F(Dispatch, RefusalsInTheirOrder) {
  auto other = invoke("ping");
  other.id = "other-1";
  other.actor.user_id = "someone-else";
  auto token_auth = invoke("ping");
  token_auth.id = "token-1";
  token_auth.auth.kind = "token";
  EXPECT_EQ(refusal(token_auth),
            "this Corvanta Desktop only accepts session-authenticated requests; `ping` needs a newer app");
  EXPECT_EQ(refusal(other), "this device is signed in as a different Corvanta account");
  context.remote_control = false;
  // Refusals are cached by ID, so without a new one this call would repeat the account mismatch
  // answered to `other-1`.
  other.id = "other-2";
  // Remote control is reported before the account mismatch.
  EXPECT_EQ(refusal(other), "Remote control is turned off on this device.");
  // Remote control is still off and the frame still names another user, so this shows that a
  // missing sign-in is reported ahead of both.
  context.bound_user_id.reset();
  other.id = "other-3";
  EXPECT_EQ(refusal(other), "this device is not signed in to Corvanta");
}

TEST_F(Dispatch, DeadlineWindowEdges) {
  // Both ends are inclusive: a deadline may lie up to 115000 ms ahead of now or 60000 ms behind
  // it, and one millisecond more on either side is refused.
  struct Case {
    std::uint64_t deadline;
    bool served;
  };
  int n = 0;
  for (const Case& c : {Case{kNow + 115000, true}, Case{kNow + 115001, false},
                        Case{kNow - 60000, true}, Case{kNow - 60001, false}}) {
    auto frame = invoke("ping");
    frame.id = "deadline-" + std::to_string(n++);
    frame.deadline_at = c.deadline;
    EXPECT_EQ(refusal(frame) == "ok", c.served) << c.deadline - kNow;
  }
  // With now at 100, an unsigned 100 - 60000 would wrap to a huge lower bound and refuse this
  // deadline of 0.
  auto early = invoke("ping");
  early.deadline_at = 0;
  EXPECT_EQ(refusal(early, 100), "ok");  // the lower bound is 0 before the 60th second
}

TEST_F(Dispatch, Methods) {
  Json pong = handle_invoke(invoke("ping"), context, cache, kNow);
  // Comparing the serialized text pins the order of the fields as well as their values; the key
  // list further down does the same for `device.describe`.
  EXPECT_EQ(json_compact(pong), R"({"type":"result","id":"inv-ping","ok":true,"result":{"pong":true,"at":1700000000000}})");

  Json described = handle_invoke(invoke("device.describe"), context, cache, kNow)["result"];
  // The fixture fills in an installation ID but no device ID, and the reply then carries this
  // placeholder.
  EXPECT_EQ(described["deviceId"], "unregistered");
  EXPECT_EQ(described["supportedMethods"], Json::array({"ping", "device.describe", "terminal.set_channel"}));
  std::vector<std::string> keys;
  for (auto& [key, value] : described.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installationId", "deviceId", "protocol", "device",
                                             "capabilities", "supportedMethods", "at"}));

  EXPECT_EQ(refusal(invoke("terminal.kill")),
            "`terminal.kill` is not supported by this device (Corvanta Desktop 0.1.0-build.103); "
            "terminal control arrives in a later release");
}

TEST_F(Dispatch, SetChannelParameters) {
  struct Case {
    Json params;
    const char* answer;
  };
  // Parameters that are no object, a blank ID and an ID of the wrong type all count as missing.
  // The last two answers are the stub's own messages, passed on unchanged.
  const Case cases[] = {
      {Json{{"terminalId", "t-1"}, {"channelId", "c-9"}}, "ok"},
      {Json::array(), "terminal.set_channel requires a `terminalId`"},
      {Json{{"terminalId", "   "}, {"channelId", "c"}}, "terminal.set_channel requires a `terminalId`"},
      {Json{{"terminalId", "t-1"}, {"channelId", 5}}, "terminal.set_channel requires a `channelId`"},
      {Json{{"terminalId", "t-2"}, {"channelId", "c"}}, "terminal not found"},
      {Json{{"terminalId", "t-1"}, {"channelId", std::string(513, 'c')}}, "channel id is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto frame = invoke("terminal.set_channel", c.params);
    frame.id = "set-" + std::to_string(n++);
    EXPECT_EQ(refusal(frame), c.answer) << c.params.dump();
  }
  Json ok = handle_invoke(invoke("terminal.set_channel", Json{{"terminalId", "t-1"}, {"channelId", "c-9"}}),
                          context, cache, kNow + 1);
  EXPECT_EQ(json_compact(ok["result"]), R"({"terminalId":"t-1","channelId":"c-9","at":1700000000001})");
}

TEST_F(Dispatch, RepeatedIdIsAnsweredFromTheCacheForFiveMinutes) {
  auto frame = invoke("terminal.set_channel", Json{{"terminalId", "t-1"}, {"channelId", "c"}});
  Json first = handle_invoke(frame, context, cache, kNow);
  // The frame's deadline was kNow + 1000, by now 298999 ms past and outside the 60000 ms
  // allowance. It is answered all the same, so the cache is consulted before the deadline is
  // judged.
  Json again = handle_invoke(frame, context, cache, kNow + 299999);
  EXPECT_EQ(again, first);
  EXPECT_EQ(channel_calls, 1);
  // At exactly 300000 ms the entry has expired and the frame is decided anew. Without a fresh
  // deadline it would be refused before reaching the channel callback.
  frame.deadline_at = kNow + 300000;
  Json later = handle_invoke(frame, context, cache, kNow + 300000);
  EXPECT_EQ(channel_calls, 2);
  EXPECT_NE(later["result"]["at"], first["result"]["at"]);
  // Refusals are cached as well.
  context.remote_control = false;
  auto refused = invoke("ping");
  Json denied = handle_invoke(refused, context, cache, kNow);
  context.remote_control = true;
  EXPECT_EQ(handle_invoke(refused, context, cache, kNow), denied);
}

TEST_F(Dispatch, CacheKeepsTheNewest128) {
  // One more than the cache holds. All are stored at the same `now`, so `many-0` goes because of
  // the count and not its age.
  for (int i = 0; i < 129; ++i) {
    auto frame = invoke("terminal.set_channel", Json{{"terminalId", "t-1"}, {"channelId", "c"}});
    frame.id = "many-" + std::to_string(i);
    handle_invoke(frame, context, cache, kNow);
  }
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_FALSE(cache.lookup("many-0", kNow));
  EXPECT_TRUE(cache.lookup("many-1", kNow));
}

TEST_F(Dispatch, CacheHoldsAtMostItsBytesOfEchoedReplies) {
  // An unknown method is quoted in its refusal: 900 KB names echo 900 KB.
  const std::string big(900 * 1024, 'm');
  // Forty replies of over 921600 bytes each exceed the byte limit long before the count of 128, so
  // the limit is checked after every insertion.
  for (int i = 0; i < 40; ++i) {
    auto frame = invoke(big + std::to_string(i));
    frame.id = "big-" + std::to_string(i);
    handle_invoke(frame, context, cache, kNow);
    EXPECT_LE(cache.bytes(), kReplyCacheByteLimit);
  }
  EXPECT_GE(cache.size(), 8u);
  EXPECT_TRUE(cache.lookup("big-39", kNow));
  EXPECT_FALSE(cache.lookup("big-0", kNow));
  // Small replies still fill the cache to its count once the big ones age out.
  const std::uint64_t later = kNow + kReplyTtlMillis;
  for (int i = 0; i < 128; ++i) {
    auto frame = invoke("ping");
    frame.id = "small-" + std::to_string(i);
    // The default deadline of kNow + 1000 would be far past by `later`, and the pings would be
    // refused.
    frame.deadline_at = later;
    handle_invoke(frame, context, cache, later);
  }
  EXPECT_EQ(cache.size(), 128u);
  // A single reply beyond the limit is still kept, so it is answered the same
  // way if the backend delivers it again.
  auto huge = invoke(std::string(kReplyCacheByteLimit, 'h'));
  huge.id = "huge";
  huge.deadline_at = later;
  Json first = handle_invoke(huge, context, cache, later);
  // The refusal quotes a name as long as the whole limit, so the 128 small replies are all evicted
  // and the newest entry stays although it is over the limit alone.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup("huge", later), first);
}

}  // namespace
}  // namespace corvanta::device_link
