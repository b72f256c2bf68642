// The payloads of the four "event" kinds, reduced to what may leave the
// machine (see event_text.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/history/terminal_record.h"

namespace corvanta::device_link {

/// Settings and facts an upserted terminal is described with.
struct UpsertFacts {
  std::string question_policy = "approval";
  bool remote_control = false;
  std::uint64_t pending_questions = 0;
};

/// True for the eight provider event kinds that are forwarded.
bool forwarded_provider_kind(std::string_view kind);

/// "terminal.upserted": title, provider, status, stopReason, folderLabel,
/// rootId, channelId, providerSessionEstablished, resumeCapabilityVerified,
/// transcript, questionPolicy, remoteControl, pendingQuestions, lastEventAt.
Json upserted_payload(const TerminalRecord& record, const UpsertFacts& facts);

/// "terminal.archived": reason, at.
Json archived_payload(const TerminalRecord& record);

/// "provider.event": eventId, kind, provider, at, question, summary.
/// `now` stands in for an occurredAt that is not RFC 3339.
Json provider_event_payload(const TerminalRecord& record, const ProviderEventEnvelope& envelope,
                            std::string_view question_policy, std::uint64_t now);

/// "pelloran.message": messageId, role, text, at.
Json pelloran_payload(std::string_view message_id, std::string_view prompt, std::uint64_t now);

}  // namespace corvanta::device_link
