#include "device_link/event_forwarder.h"

#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/text.h"
#include "common/uuid.h"
#include "device_link/frames.h"

namespace corvanta::device_link {

EventForwarder::EventForwarder(std::shared_ptr<EventQueues> queues,
                               std::function<UpsertFacts(const std::string&)> facts)
    : queues_(std::move(queues)), facts_(std::move(facts)) {}

void EventForwarder::record_changed(const TerminalRecord& record) {
  const std::uint64_t now = now_millis();
  if (record.archived_at) {
    forward(record, "terminal.archived", archived_payload(record), now);
    return;
  }
  UpsertFacts facts = facts_ ? facts_(record.id) : UpsertFacts{};
  forward(record, "terminal.upserted", upserted_payload(record, facts), now);
}

void EventForwarder::provider_event(const TerminalRecord& record,
                                    const ProviderEventEnvelope& envelope) {
  if (!forwarded_provider_kind(envelope.kind)) return;
  const std::uint64_t now = now_millis();
  const std::string policy = facts_ ? facts_(record.id).question_policy : "approval";
  forward(record, "provider.event", provider_event_payload(record, envelope, policy, now), now);
}

void EventForwarder::prompt_sent(const TerminalRecord& record, const std::string& message_id,
                                 const std::string& prompt) {
  const std::uint64_t now = now_millis();
  forward(record, "pelloran.message", pelloran_payload(message_id, prompt, now), now);
}

void EventForwarder::forward(const TerminalRecord& record, std::string_view kind, Json payload,
                             std::uint64_t now) {
  const std::string_view scope = trim_unicode_whitespace(record.scope_id);
  const std::string_view jam = trim_unicode_whitespace(record.workspace_id);
  if (scope.empty() || jam.empty()) {
    diag::device_link("terminal " + record.id + " produced a `" + std::string(kind) +
                      "` event with no owning principal; dropped");
    return;
  }
  const std::string id = new_uuid();
  Json frame = event_frame(id, jam, record.id, kind, std::move(payload), now);
  queues_->forward(record.scope_id, id, json_compact(frame));
}

}  // namespace corvanta::device_link
