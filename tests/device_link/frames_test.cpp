// The wire frames both ways, the heartbeat period and the back-off.
#include <gtest/gtest.h>

#include "device_link/frames.h"
#include "device_link/link_backoff.h"

namespace corvanta::device_link {
namespace {

// Names come out in the object's own iteration order. The lists expected below are not
// alphabetical, so they hold only while Json keeps members in the order they were inserted.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(DeviceFrames, MembersInTheirOrderWithNullsWritten) {
  // The two nullopt values are the arch and the channel. Both have to appear in the text as null
  // rather than be left out.
  DeviceDescriptor descriptor{"Desk (Corvanta)", "linux", std::nullopt, "beta", "0.1", std::nullopt};
  DeviceCapabilities capabilities{true, false, {{"codex", true, true, false}}};
  const Json hello = hello_frame("inst", descriptor, capabilities);
  // Comparing the whole text pins member order, nulls and nesting at once. The grants and
  // publicKey members are expected as null although no argument here supplies them.
  EXPECT_EQ(json_compact(hello),
            R"json({"type":"hello","protocol":1,"installationId":"inst","device":{"name":"Desk (Corvanta)","platform":"linux","arch":null,"appLine":"beta","appVersion":"0.1","channel":null},"capabilities":{"terminals":true,"remoteControl":false,"providers":[{"provider":"codex","installed":true,"eventBridgeReady":true,"transcriptSupported":false}],"grants":null},"publicKey":null})json");
  // Only the member names and their order are checked here, not the values.
  EXPECT_EQ(keys(event_frame("e", "j", "t", "provider.event", Json::object(), 5)),
            (std::vector<std::string>{"type", "id", "jamId", "terminalId", "kind", "payload", "at"}));
  EXPECT_EQ(json_compact(result_ok_frame("i", Json{{"pong", true}})),
            R"({"type":"result","id":"i","ok":true,"result":{"pong":true}})");
  EXPECT_EQ(json_compact(result_error_frame("i", "denied", "no", false)),
            R"({"type":"result","id":"i","ok":false,"error":{"code":"denied","message":"no","retryable":false}})");
  EXPECT_EQ(json_compact(heartbeat_frame(7)), R"({"type":"heartbeat","at":7})");
  EXPECT_EQ(json_compact(confirm_resolved_frame("a", "b", "timeout")),
            R"({"type":"confirm.resolved","id":"a","requestId":"b","decision":"timeout"})");
  EXPECT_EQ(keys(capabilities_frame(capabilities)), (std::vector<std::string>{"type", "capabilities"}));
}

TEST(CloudFrames, DecodedFieldByField) {
  // The member "extra" is there on purpose: a field the decoder does not know must not make the
  // frame fail.
  auto welcome = decode_cloud_frame(
      R"({"type":"welcome","userId":"u","serverTime":1,"deviceId":"d","heartbeatSeconds":25,"staleAfterSeconds":75,"extra":1})");
  ASSERT_TRUE(welcome) << welcome.error();
  EXPECT_EQ(std::get<WelcomeFrame>(*welcome).stale_after_seconds, 75u);

  // A params member that is present but null is accepted and stays null, while the row below that
  // lacks params altogether must fail.
  auto invoke = decode_cloud_frame(
      R"({"type":"invoke","id":"i","actor":{"userId":"u","origin":"mobile","jamId":"j","surfaceLabel":"s","turnId":"t"},"auth":{"v":1,"kind":"session"},"method":"ping","params":null,"deadlineAt":9})");
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(std::get<InvokeFrame>(*invoke).actor.turn_id, "t");
  EXPECT_TRUE(std::get<InvokeFrame>(*invoke).params.is_null());

  struct Bad {
    const char* text;
    const char* error_part;
  };
  // Each row pairs a frame that must be refused with a piece of text its error has to contain,
  // mostly the offending field or value. An empty piece is found in any string, so the last two
  // rows check only that decoding fails.
  const Bad bad[] = {
      {R"({"type":"welcome","userId":"u","serverTime":-1,"deviceId":"d","heartbeatSeconds":25,"staleAfterSeconds":75})", "integer `-1`, expected u64"},
      {R"({"type":"welcome","userId":"u","serverTime":1,"deviceId":"d","heartbeatSeconds":25})", "staleAfterSeconds"},
      {R"({"type":"gossip"})", "gossip"},
      {R"({"id":"x"})", "type"},
      {R"({"type":"event.ack","id":3})", "expected a string"},
      {R"({"type":"revoked"})", "reason"},
      {R"({"type":"invoke","id":"i","actor":{"userId":"u","origin":"fax","jamId":"j","surfaceLabel":"s"},"auth":{"v":1,"kind":"session"},"method":"ping","params":{},"deadlineAt":9})", "fax"},
      {R"({"type":"invoke","id":"i","actor":{"userId":"u","origin":"web","jamId":"j","surfaceLabel":"s"},"auth":{"kind":"session"},"method":"ping","params":{},"deadlineAt":9})", "`v`"},
      {R"({"type":"invoke","id":"i","actor":{"userId":"u","origin":"web","jamId":"j","surfaceLabel":"s"},"auth":{"v":1,"kind":"session"},"method":"ping","deadlineAt":9})", "params"},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& b : bad) {
    auto decoded = decode_cloud_frame(b.text);
    ASSERT_FALSE(decoded) << b.text;
    EXPECT_NE(decoded.error().find(b.error_part), std::string::npos) << decoded.error();
  }
}

TEST(Heartbeat, PeriodRule) {
  struct Case {
    std::uint64_t h, s, period;
  };
  // The rows fit one rule: the smaller of h and a third of s, but at least 5. So 60 and 90 give 90
  // / 3 = 30, 60 and 12 give 4, raised to 5, and 3 and 600 give 3, raised to 5. With s zero the
  // limit is 25, which is why 40 comes down to 25. A capped hour gives 3600 / 3 = 1200.
  for (const Case& c : {Case{0, 0, 25}, Case{60, 90, 30}, Case{60, 12, 5}, Case{3, 600, 5},
                        Case{10, 600, 10}, Case{25, 0, 25}, Case{40, 0, 25},
                        // Figures past an hour count as an hour, so none
                        // overflows into a negative period.
                        Case{647941885589048, 0, 25},
                        Case{647941885589048, 647941885589048, 1200},
                        Case{UINT64_MAX, UINT64_MAX, 1200}, Case{7200, 30000, 1200}}) {
    EXPECT_EQ(heartbeat_period_seconds(c.h, c.s), c.period) << c.h << " " << c.s;
  }
}

TEST(Backoff, ExponentialBaseAndBoundedJitter) {
  // Attempt 0 has no delay, then the base doubles from 1000. Attempt 6 would be 32000 and is held
  // at 30000.
  const std::uint64_t bases[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(backoff_base_millis(n), bases[n]);
  // A huge attempt number must still give the cap, which a plain shift by the attempt number could
  // not promise.
  EXPECT_EQ(backoff_base_millis(4000000000u), 30000u);
  // One xorshift step of (nanos | 1): x = 1 gives 1 ^ 1<<13 = 8193, then
  // 8193 ^ 8193>>7 = 8257, then 8257 ^ 8257<<17 = 1082269761; mod 10000 = 9761.
  EXPECT_DOUBLE_EQ(backoff_jitter(0), 0.9761);
  // The jitter 0.9761 maps to 2 * 0.9761 - 1 = 0.9522, and the result is rounded to the nearest
  // millisecond, not cut off.
  EXPECT_EQ(backoff_delay_millis(1, 0), 1143u);  // 1000 * (1 + 0.15 * 0.9522) = 1142.83
  // The step is 8021947, so the loop samples 125 values spread over one second of nanoseconds.
  for (std::uint64_t nanos = 0; nanos < 1000000000; nanos += 7919 * 1013) {
    const auto first = backoff_delay_millis(1, nanos);
    EXPECT_TRUE(first >= 850 && first <= 1150) << first;
    // The spread of 15 percent applies after the cap: 30000 gives 25500 to 34500, so a delay may
    // exceed 30000.
    const auto later = backoff_delay_millis(6, nanos);
    EXPECT_TRUE(later >= 25500 && later <= 34500) << later;
  }
  // A zero base stays zero whatever the jitter, so the first attempt is immediate.
  EXPECT_EQ(backoff_delay_millis(0, 12345), 0u);
}

}  // namespace
}  // namespace corvanta::device_link
