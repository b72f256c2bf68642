#include "device_link/event_payloads.h"

#include <array>

#include "common/rfc3339.h"
#include "common/text.h"
#include "device_link/event_text.h"

namespace corvanta::device_link {
namespace {

constexpr std::array<std::string_view, 8> kForwardedKinds = {
    "session.started",           "session.ended",
    "turn.prompt-submitted",     "turn.completed",
    "turn.stopped",              "input.attention-requested",
    "input.permission-requested", "input.elicitation-requested"};

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> first_string(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = string_member(object, key)) return text;
  }
  return std::nullopt;
}

Json option(std::string_view id, std::string_view label) {
  return Json{{"id", id}, {"label", label}};
}

std::string permission_prompt(const Json& event, const TerminalRecord& record) {
  const std::string title =
      utf8_prefix(first_string(event, {"tool_name", "toolName"}).value_or("A tool"), 120);
  const Json* input = member(event, "tool_input");
  if (input == nullptr || !input->is_object()) input = member(event, "toolInput");
  static const Json kEmpty = Json::object();
  const Json& tool_input = input != nullptr && input->is_object() ? *input : kEmpty;
  if (auto command = string_member(tool_input, "command")) {
    return title + " wants to run `" + mask_command(*command) + "`.";
  }
  for (const char* key : {"file_path", "filePath", "path", "notebook_path"}) {
    const Json* value = member(tool_input, key);
    if (value == nullptr) continue;
    if (value->is_string()) {
      return title + " wants to access " + shown_path(value->get<std::string>(), record.cwd) + ".";
    }
    break;  // the first present member decides
  }
  return title + " is waiting for your approval.";
}

}  // namespace

bool forwarded_provider_kind(std::string_view kind) {
  for (auto forwarded : kForwardedKinds) {
    if (kind == forwarded) return true;
  }
  return false;
}

Json upserted_payload(const TerminalRecord& record, const UpsertFacts& facts) {
  const std::string folder = folder_label(record.cwd);
  std::string title = utf8_prefix(trim_unicode_whitespace(record.title), 300);
  if (title.empty() || contains_local_path(title)) {
    title = std::string(provider_label(record.provider)) + " \u00b7 " + folder;
  }
  Json channel = nullptr;
  if (!record.channel_id.empty() && !record.channel_id.starts_with("terminal:")) {
    channel = record.channel_id;
  }
  Json stop = nullptr;
  if (record.stop_reason) stop = stop_reason_text(*record.stop_reason);
  return Json{{"title", title},
              {"provider", provider_id(record.provider)},
              {"status", status_text(record.status)},
              {"stopReason", stop},
              {"folderLabel", folder},
              {"rootId", root_id(record.cwd)},
              {"channelId", channel},
              {"providerSessionEstablished", record.provider_session_established},
              {"resumeCapabilityVerified", record.resume_capability_verified},
              {"transcript", Json{{"supported", false}, {"adapter", nullptr}, {"shareToolResults", false}}},
              {"questionPolicy", facts.question_policy},
              {"remoteControl", Json{{"enabled", facts.remote_control}}},
              {"pendingQuestions", facts.pending_questions},
              {"lastEventAt", record.updated_at}};
}

Json archived_payload(const TerminalRecord& record) {
  Json reason = nullptr;
  if (record.stop_reason) reason = stop_reason_text(*record.stop_reason);
  Json at = nullptr;
  if (record.archived_at) at = *record.archived_at;
  return Json{{"reason", reason}, {"at", at}};
}

Json provider_event_payload(const TerminalRecord& record, const ProviderEventEnvelope& envelope,
                            std::string_view question_policy, std::uint64_t now) {
  const std::string& event_id = envelope.id;
  const std::string& kind = envelope.kind;
  const std::uint64_t at = rfc3339_millis(envelope.occurred_at).value_or(now);
  const Json& event = envelope.event;

  Json question = nullptr;
  Json summary = nullptr;
  std::optional<std::string> prompt;
  std::string question_kind;
  Json options = Json::array();
  if (kind == "input.attention-requested") {
    prompt = utf8_prefix(first_string(event, {"message", "title"})
                             .value_or("The provider needs your attention."), 4000);
    question_kind = "attention";
    options.push_back(option("acknowledge", "Got it"));
  } else if (kind == "input.elicitation-requested") {
    prompt = utf8_prefix(string_member(event, "message").value_or("The provider has a question."),
                         4000);
    question_kind = "elicitation";
    options.push_back(option("accept", "Accept"));
    options.push_back(option("decline", "Decline"));
  } else if (kind == "input.permission-requested") {
    prompt = permission_prompt(event, record);
    question_kind = "permission";
    options.push_back(option("allow", "Allow"));
    options.push_back(option("deny", "Deny"));
  } else if (kind == "turn.stopped") {
    if (auto reason = first_string(event, {"reason", "stop_reason"})) {
      std::string cut = utf8_prefix(*reason, 1000);
      if (!contains_local_path(cut)) summary = cut;
    }
  }
  if (prompt) {
    if (contains_local_path(*prompt)) {
      prompt = std::string(provider_label(record.provider)) + " needs an answer in " +
               folder_label(record.cwd) + ".";
    }
    question = Json{{"questionId", event_id},
                    {"kind", question_kind},
                    {"prompt", *prompt},
                    {"options", std::move(options)},
                    {"policy", question_policy}};
  }
  return Json{{"eventId", event_id},           {"kind", kind},
              {"provider", envelope.provider}, {"at", at},
              {"question", question},          {"summary", summary}};
}

Json pelloran_payload(std::string_view message_id, std::string_view prompt, std::uint64_t now) {
  return Json{{"messageId", message_id},
              {"role", "user"},
              {"text", utf8_prefix(trim_unicode_whitespace(prompt), 32000)},
              {"at", now}};
}

}  // namespace corvanta::device_link
