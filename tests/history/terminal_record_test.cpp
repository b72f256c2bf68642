/*
 * Pins down the JSON form of a terminal record: key order, defaults, null handling, enumeration
 * spellings and the exact decoder errors. Two samples feed the tests, a minimal JSON object with
 * just the required keys and a record with its optional fields filled in. Tests decode or encode a
 * sample, often after a small edit, and compare the whole result, so a field lost in either
 * direction shows up.
 */
#include "terminals/history/terminal_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvanta {
namespace {

// Only the required keys, with values that differ from every default.
Json minimal_record_json() {
  return Json::parse(R"({
    "id": "t-1", "workspaceId": "w-1", "channelId": "c-1", "title": "Agent",
    "provider": "claude-code", "cwd": "/home/me", "status": "running",
    "createdAt": 10, "updatedAt": 20})");
}

// Fills the optional fields with values unlike their defaults, so a field the codec drops breaks
// equality after a round trip.
TerminalRecord full_record() {
  TerminalRecord r;
  r.id = "t-1";
  r.scope_id = "[\"https://b.example\",\"u1\"]";
  r.device_id = "dev";
  r.workspace_id = "w-1";
  r.channel_id = "c-1";
  r.title = "Agent";
  r.provider = TerminalProvider::kimi_code;
  r.purpose = TerminalPurpose::plugin_setup;
  r.cwd = "/home/me";
  r.status = TerminalStatus::stopped;
  r.stop_reason = StopReason::stopped_after_app_crash;
  r.provider_session_id = "sess";
  r.provider_session_established = true;
  r.resume_capability_verified = true;
  r.process_id = 4242;
  r.process_identity = ProcessIdentity{4242, 4242, 1700000000123456, "/usr/bin/corvanta"};
  r.run_nonce = "nonce";
  r.launch_guard_version = 1;
  // The largest unsigned 64-bit value; passing through a signed integer or a double would change
  // it.
  r.created_at = 18446744073709551615ull;
  r.updated_at = 2;
  r.archived_at = 3;
  // The largest unsigned 32-bit value, which a signed 32-bit exit code could not hold.
  r.exit_code = 4294967295u;
  r.last_error = "boom";
  return r;
}

// Returns keys in iteration order, so the order checks work because Json keeps insertion order
// rather than sorting.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A key added to the codec must be added here at its exact position. The nested process identity
// has a fixed order of its own.
TEST(TerminalRecordCodec, WritesAllKeysInTheirFixedOrder) {
  Json json = record_to_json(full_record());
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"id",
                                                     "scopeId",
                                                     "deviceId",
                                                     "workspaceId",
                                                     "channelId",
                                                     "title",
                                                     "provider",
                                                     "purpose",
                                                     "cwd",
                                                     "status",
                                                     "stopReason",
                                                     "providerSessionId",
                                                     "providerSessionEstablished",
                                                     "resumeCapabilityVerified",
                                                     "processId",
                                                     "processIdentity",
                                                     "runNonce",
                                                     "launchGuardVersion",
                                                     "createdAt",
                                                     "updatedAt",
                                                     "archivedAt",
                                                     "exitCode",
                                                     "lastError"}));
  EXPECT_EQ(keys_of(json["processIdentity"]),
            (std::vector<std::string>{"processId", "processGroupId", "startedAt", "executable"}));
  // Decoding what was just written must give back an equal record, which covers the values that
  // the key lists do not.
  EXPECT_EQ(decode_record(json).value(), full_record());
}

// Absent fields are written in two ways. The process ID, process identity and run nonce vanish,
// leaving 20 of the 23 keys, while the stop reason, provider session, archive time, exit code and
// last error stay as null. Comparing the compact text fixes order, spelling and values at once.
TEST(TerminalRecordCodec, OmitsProcessKeysAndWritesNullsWhenAbsent) {
  TerminalRecord r = decode_record(minimal_record_json()).value();
  EXPECT_EQ(json_compact(record_to_json(r)),
            R"({"id":"t-1","scopeId":"","deviceId":"","workspaceId":"w-1","channelId":"c-1",)"
            R"("title":"Agent","provider":"claude-code","purpose":"work","cwd":"/home/me",)"
            R"("status":"running","stopReason":null,"providerSessionId":null,)"
            R"("providerSessionEstablished":false,"resumeCapabilityVerified":false,)"
            R"("launchGuardVersion":0,"createdAt":10,"updatedAt":20,"archivedAt":null,)"
            R"("exitCode":null,"lastError":null})");
}

TEST(TerminalRecordCodec, AbsentOptionalKeysTakeTheirDefaults) {
  TerminalRecord r = decode_record(minimal_record_json()).value();
  // Starts from a default-constructed record, so the defaults used by the decoder must agree with
  // the struct's own initial values. Changing one without the other fails here.
  TerminalRecord expected;
  expected.id = "t-1";
  expected.workspace_id = "w-1";
  expected.channel_id = "c-1";
  expected.title = "Agent";
  expected.provider = TerminalProvider::claude_code;
  expected.cwd = "/home/me";
  expected.status = TerminalStatus::running;
  expected.created_at = 10;
  expected.updated_at = 20;
  EXPECT_EQ(r, expected);
}

TEST(TerminalRecordCodec, NullableKeysAcceptNullAndUnknownKeysAreIgnored) {
  Json json = minimal_record_json();
  // For these eight keys null means the same as leaving the key out. Other optional keys are
  // stricter: a null scopeId is refused in the rejection test below.
  for (const char* key : {"stopReason", "providerSessionId", "processId", "processIdentity",
                          "runNonce", "archivedAt", "exitCode", "lastError"}) {
    json[key] = nullptr;
  }
  // Unknown keys are skipped even when they hold a nested object, so a record carrying additional
  // fields still loads.
  json["somethingNew"] = {{"nested", true}};
  auto decoded = decode_record(json);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, decode_record(minimal_record_json()).value());
}

// Tries 7 statuses with 3 stop reasons, 21 pairs in all. The codec treats the two fields as
// independent, so even a running terminal with a stop reason must come back unchanged.
TEST(TerminalRecordCodec, EveryEnumerationValueRoundTrips) {
  for (auto status : {TerminalStatus::starting, TerminalStatus::running, TerminalStatus::stopped,
                      TerminalStatus::exited, TerminalStatus::archived, TerminalStatus::failed,
                      TerminalStatus::unknown}) {
    for (auto reason : {StopReason::stopped_by_context_change, StopReason::stopped_by_app_quit,
                        StopReason::stopped_after_app_crash}) {
      TerminalRecord r = full_record();
      r.status = status;
      r.stop_reason = reason;
      // Switches purpose for one status so that both purposes pass through the codec without a
      // third loop.
      r.purpose =
          status == TerminalStatus::failed ? TerminalPurpose::work : TerminalPurpose::plugin_setup;
      EXPECT_EQ(decode_record(record_to_json(r)).value(), r);
    }
  }
  // Literal spellings are checked as well, because a round trip alone would still pass if writer
  // and reader shared the same wrong text.
  EXPECT_EQ(status_text(TerminalStatus::archived), "archived");
  EXPECT_EQ(stop_reason_text(StopReason::stopped_by_app_quit), "stopped_by_app_quit");
  EXPECT_EQ(purpose_text(TerminalPurpose::plugin_setup), "plugin_setup");
}

// One way to spoil a valid record. The edit changes the minimal JSON in place, the message is the
// complete expected error, and the name only labels a failure.
struct BadRecordCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::string message;
};

TEST(TerminalRecordCodec, RejectsBadRecordsWithTheDecoderMessage) {
  // The messages are compared in full, so the order of the listed variants matters too. Numbers
  // are checked against the width of their field: 256 is one past the u8 maximum of 255, and -1 is
  // below the u32 range. Text is not converted, so "12" is no process ID and "true" is no flag.
  const std::vector<BadRecordCase> cases = {
      {"missing id", [](Json& j) { j.erase("id"); }, "missing field `id`"},
      {"missing workspaceId", [](Json& j) { j.erase("workspaceId"); },
       "missing field `workspaceId`"},
      {"missing provider", [](Json& j) { j.erase("provider"); }, "missing field `provider`"},
      {"missing status", [](Json& j) { j.erase("status"); }, "missing field `status`"},
      {"missing updatedAt", [](Json& j) { j.erase("updatedAt"); }, "missing field `updatedAt`"},
      {"unknown status", [](Json& j) { j["status"] = "paused"; },
       "unknown variant `paused`, expected one of `starting`, `running`, `stopped`, `exited`, "
       "`archived`, `failed`, `unknown`"},
      {"unknown stop reason", [](Json& j) { j["stopReason"] = "stopped"; },
       "unknown variant `stopped`, expected one of `stopped_by_context_change`, "
       "`stopped_by_app_quit`, `stopped_after_app_crash`"},
      {"unknown purpose", [](Json& j) { j["purpose"] = "setup"; },
       "unknown variant `setup`, expected one of `work`, `plugin_setup`"},
      {"unknown provider", [](Json& j) { j["provider"] = "vim"; },
       "unknown variant `vim`, expected one of `shell`, `claude-code`, `codex`, `cursor`, "
       "`kimi-code`"},
      {"null in a defaulted text", [](Json& j) { j["scopeId"] = nullptr; },
       "invalid type: null, expected a string"},
      {"null status", [](Json& j) { j["status"] = nullptr; },
       "invalid type: null, expected a string"},
      {"negative exit code", [](Json& j) { j["exitCode"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"guard version out of range", [](Json& j) { j["launchGuardVersion"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"process ID as text", [](Json& j) { j["processId"] = "12"; },
       "invalid type: string \"12\", expected u32"},
      {"incomplete identity",
       [](Json& j) {
         // The identity may be absent or null as a whole, but once it is an object it needs each
         // of its fields; here the executable is left out.
         j["processIdentity"] = Json::parse(R"({"processId":1,"processGroupId":1,"startedAt":1})");
       },
       "missing field `executable`"},
      {"flag as text", [](Json& j) { j["providerSessionEstablished"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so the error can only come from its own change.
    Json json = minimal_record_json();
    c.edit(json);
    auto decoded = decode_record(json);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.message) << c.name;
  }
  // An array fails on its overall type, before any field is looked up, so the message names the
  // struct rather than a missing key.
  auto not_object = decode_record(Json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "invalid type: sequence, expected struct TerminalRecord");
}

}  // namespace
}  // namespace corvanta
