/*
 * Builds the event object that the bridge posts, along with its timestamp. session_facts picks
 * common facts out of the provider's payload under uniform names, and build_hook_envelope wraps
 * them, the terminal's IDs and the payload itself into one object. The functions keep no state;
 * only current_occurred_at depends on the clock.
 */
#include "terminals/hook_bridge/hook_envelope.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "common/text.h"

namespace corvanta {
namespace {

// The trimmed text of the first of `keys` that holds a non-blank string.
std::optional<std::string> first_text(const HookJson& payload,
                                      std::initializer_list<const char*> keys) {
  // The order of the keys is their priority, and an unusable value falls through to the next one.
  // With a blank "session_id" and "conversation_id" set to "c1", the result is "c1".
  for (const char* key : keys) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) continue;
    std::string_view trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::string format_occurred_at(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Calendar arithmetic only: gmtime would read the time zone files first.
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds{seconds}};
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: second
  // -1 is 1969-12-31 at 23:59:59. Second 86461 gives 1970-01-02 at 00:01:01.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                             static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(length));
  if (nanoseconds != 0) {
    // The coarsest unit is tested first, since a multiple of 1000000 is also one of 1000.
    // 120000000 gives ".120", 1500000 gives ".001500" and 1500 gives ".000001500".
    if (nanoseconds % 1000000 == 0) {
      length = std::snprintf(text, sizeof text, ".%03u", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
      length = std::snprintf(text, sizeof text, ".%06u", nanoseconds / 1000);
    } else {
      length = std::snprintf(text, sizeof text, ".%09u", nanoseconds);
    }
    out.append(text, static_cast<std::size_t>(length));
  }
  out += "+00:00";
  return out;
}

std::string current_occurred_at() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // Flooring, unlike truncation, keeps the remainder between 0 and 999999999, the range
  // format_occurred_at needs even for a clock set before 1970.
  const auto whole = floor<seconds>(since_epoch);
  return format_occurred_at(whole.count(),
                            static_cast<std::uint32_t>((since_epoch - whole).count()));
}

HookJson session_facts(const HookJson& payload) {
  HookJson session = HookJson::object();
  // A fact without usable text adds no key, so the session may be an empty object but holds no
  // null or blank values.
  const auto add = [&](const char* name, std::initializer_list<const char*> keys) {
    if (auto text = first_text(payload, keys)) session[name] = std::move(*text);
  };
  add("id", {"session_id", "conversation_id"});
  add("turnId", {"turn_id", "prompt_id", "generation_id"});
  add("cwd", {"cwd"});
  add("model", {"model"});
  add("permissionMode", {"permission_mode"});
  add("source", {"source"});
  return session;
}

// The payload must be a JSON object, because erase by key throws on other types. It is taken by
// value, so a caller can move it in and the erase does not touch another copy.
HookJson build_hook_envelope(const HookEnvelopeFields& fields, HookJson payload) {
  HookJson terminal = HookJson::object();
  terminal["id"] = fields.terminal_id;
  if (fields.channel_id) terminal["channelId"] = *fields.channel_id;
  if (fields.workspace_id) terminal["workspaceId"] = *fields.workspace_id;
  // The facts must be read before the payload is moved into "event" below.
  HookJson session = session_facts(payload);
  payload.erase("transcript_path");
  // The order written here is not the order sent: HookJson sorts its keys, so the encoded text
  // begins with "blocking".
  return {
      {"schema", "corvanta.terminal-event.v1"},
      {"id", fields.id},
      {"occurredAt", fields.occurred_at},
      {"provider", fields.provider},
      {"kind", fields.kind},
      {"blocking", fields.blocking},
      {"terminal", std::move(terminal)},
      {"session", std::move(session)},
      {"event", std::move(payload)},
  };
}

}  // namespace corvanta
