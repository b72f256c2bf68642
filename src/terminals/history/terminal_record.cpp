/*
 * Maps terminal records to JSON and back, and settles a record when its run ends. Enums travel as
 * text: the position of a word in its table is the numeric value of the enumerator, both for
 * writing and for reading. Reading checks the members one after another and throws at the first
 * bad one, which decode_record turns into a Result. The tables are constant, so the functions
 * share no changing state.
 */
#include "terminals/history/terminal_record.h"

#include <initializer_list>

namespace corvanta {
namespace {

// Declared lists keep their backing arrays alive for the whole program.
const std::initializer_list<std::string_view> kStatusTexts = {
    "starting", "running", "stopped", "exited", "archived", "failed", "unknown"};
// The order must match StopReason, because the index is cast to the enum: "stopped_by_app_quit" at
// index 1 is the enumerator with value 1. A new reason goes at the same position in both.
const std::initializer_list<std::string_view> kStopReasonTexts = {
    "stopped_by_context_change", "stopped_by_app_quit", "stopped_after_app_crash"};
const std::initializer_list<std::string_view> kPurposeTexts = {"work", "plugin_setup"};
// Only membership is tested against this list, so its order does not matter. Each entry must be
// one that parse_provider accepts, since record_from_json dereferences that result without a
// check.
const std::initializer_list<std::string_view> kProviderIds = {"shell", "claude-code", "codex",
                                                              "cursor", "kimi-code"};

// Position of `text` in `texts`; the caller has already checked membership.
template <class Enum>
Enum enum_at(std::initializer_list<std::string_view> texts, std::string_view text) {
  int index = 0;
  for (auto candidate : texts) {
    if (candidate == text) break;
    ++index;
  }
  // Without a match the index would equal the length of the table and the cast would give a value
  // past the last enumerator. For "stopped" in the status table the loop breaks at index 2, which
  // is TerminalStatus::stopped.
  return static_cast<Enum>(index);
}

// as_variant limits the text to the table first, which is the membership check enum_at relies on.
template <class Enum>
Enum decode_enum(const Json& value, std::initializer_list<std::string_view> texts) {
  return enum_at<Enum>(texts, json_decode::as_variant(value, texts));
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Indexes the table without a range check, so the status must be a declared enumerator. The view
// points at a string literal and stays valid for the whole program.
std::string_view status_text(TerminalStatus status) {
  return *(kStatusTexts.begin() + static_cast<int>(status));
}

std::string_view stop_reason_text(StopReason reason) {
  return *(kStopReasonTexts.begin() + static_cast<int>(reason));
}

std::string_view purpose_text(TerminalPurpose purpose) {
  return *(kPurposeTexts.begin() + static_cast<int>(purpose));
}

// Leaves stop_reason, archived_at, exit_code and last_error as they were; a caller that wants them
// changed sets them itself.
void end_run(TerminalRecord& record, TerminalStatus status, std::uint64_t now) {
  record.status = status;
  record.updated_at = now;
  record.process_id.reset();
  record.process_identity.reset();
  record.run_nonce.reset();
  if (!record.provider_session_established) record.provider_session_id.reset();
}

Json record_to_json(const TerminalRecord& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["scopeId"] = r.scope_id;
  out["deviceId"] = r.device_id;
  out["workspaceId"] = r.workspace_id;
  out["channelId"] = r.channel_id;
  out["title"] = r.title;
  out["provider"] = provider_id(r.provider);
  out["purpose"] = purpose_text(r.purpose);
  out["cwd"] = r.cwd;
  out["status"] = status_text(r.status);
  // The reason has to become text first, because or_null would hand the bare enumerator to Json.
  out["stopReason"] = r.stop_reason ? Json(stop_reason_text(*r.stop_reason)) : Json(nullptr);
  out["providerSessionId"] = or_null(r.provider_session_id);
  out["providerSessionEstablished"] = r.provider_session_established;
  out["resumeCapabilityVerified"] = r.resume_capability_verified;
  // end_run empties these three, so a settled record is written without their keys.
  if (r.process_id) out["processId"] = *r.process_id;
  if (r.process_identity) out["processIdentity"] = identity_to_json(*r.process_identity);
  if (r.run_nonce) out["runNonce"] = *r.run_nonce;
  out["launchGuardVersion"] = r.launch_guard_version;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  out["archivedAt"] = or_null(r.archived_at);
  out["exitCode"] = or_null(r.exit_code);
  out["lastError"] = or_null(r.last_error);
  return out;
}

// An absent defaulted key leaves the initializer in TerminalRecord in place, so an object without
// "purpose" reads as work.
TerminalRecord record_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct TerminalRecord");
  // A key that may be absent but, unlike the nullable ones, not null.
  auto defaulted = [&](const char* key) { return optional_member(obj, key); };
  // A nullable key: absent and null both mean "none".
  auto nullable = [&](const char* key) -> const Json* {
    const Json* found = optional_member(obj, key);
    return found == nullptr || found->is_null() ? nullptr : found;
  };

  TerminalRecord r;
  r.id = string_field(obj, "id");
  if (const Json* v = defaulted("scopeId")) r.scope_id = as_string(*v);
  if (const Json* v = defaulted("deviceId")) r.device_id = as_string(*v);
  r.workspace_id = string_field(obj, "workspaceId");
  r.channel_id = string_field(obj, "channelId");
  r.title = string_field(obj, "title");
  std::string provider = as_variant(member(obj, "provider"), kProviderIds);
  r.provider = *parse_provider(provider);
  if (const Json* v = defaulted("purpose")) {
    r.purpose = decode_enum<TerminalPurpose>(*v, kPurposeTexts);
  }
  r.cwd = string_field(obj, "cwd");
  r.status = decode_enum<TerminalStatus>(member(obj, "status"), kStatusTexts);
  if (const Json* v = nullable("stopReason")) {
    r.stop_reason = decode_enum<StopReason>(*v, kStopReasonTexts);
  }
  r.provider_session_id = optional_string(obj, "providerSessionId");
  // Absent means false, so a later end_run drops the provider session ID of such a record.
  if (const Json* v = defaulted("providerSessionEstablished")) {
    r.provider_session_established = as_bool(*v);
  }
  if (const Json* v = defaulted("resumeCapabilityVerified")) {
    r.resume_capability_verified = as_bool(*v);
  }
  r.process_id = optional_u32(obj, "processId");
  if (const Json* v = nullable("processIdentity")) r.process_identity = identity_from_json(*v);
  r.run_nonce = optional_string(obj, "runNonce");
  if (const Json* v = defaulted("launchGuardVersion")) {
    // The limit of 255 is applied before the cast, so 256 is refused and cannot wrap to 0. An
    // absent key leaves 0, which differs from the 1 in kLaunchGuardVersion.
    r.launch_guard_version = static_cast<std::uint8_t>(as_unsigned(*v, UINT8_MAX, "u8"));
  }
  r.created_at = u64_field(obj, "createdAt");
  r.updated_at = u64_field(obj, "updatedAt");
  r.archived_at = optional_u64(obj, "archivedAt");
  r.exit_code = optional_u32(obj, "exitCode");
  r.last_error = optional_string(obj, "lastError");
  return r;
}

// The lambda delays the throwing call until it runs inside json_decode::decode.
Result<TerminalRecord> decode_record(const Json& value) {
  return json_decode::decode([&] { return record_from_json(value); });
}

}  // namespace corvanta
