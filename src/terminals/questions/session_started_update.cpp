#include "terminals/questions/session_started_update.h"

#include <optional>

#include "common/text.h"
#include "terminals/providers/provider_session_id.h"

namespace corvanta {
namespace {

constexpr std::size_t kSessionIdChars = 200;

bool may_adopt(const TerminalRecord& record, const std::string& session_id) {
  if (record.purpose != TerminalPurpose::work || !record.resume_capability_verified) return false;
  switch (record.provider) {
    case TerminalProvider::claude_code:
      // Claude makes up a fresh ID for a session it was not told to resume;
      // only the ID it was launched with, or one already confirmed, counts.
      if (!record.provider_session_established && record.provider_session_id != session_id) {
        return false;
      }
      break;
    case TerminalProvider::codex:
    case TerminalProvider::cursor:
      break;
    default:
      return false;
  }
  return valid_provider_session_id(record.provider, session_id);
}

}  // namespace

void apply_session_started(TerminalRuntime& runtime, const std::string& terminal_id,
                           const Json& session) {
  if (!session.is_object()) return;
  auto id = session.find("id");
  if (id == session.end() || !id->is_string()) return;
  const std::string session_id =
      utf8_prefix(trim_unicode_whitespace(id->get_ref<const std::string&>()), kSessionIdChars);

  (void)runtime.update_record(terminal_id, [&](TerminalRecord& record) {
    if (may_adopt(record, session_id)) {
      record.provider_session_id = session_id;
      record.provider_session_established = true;
    }
  });
}

}  // namespace corvanta
