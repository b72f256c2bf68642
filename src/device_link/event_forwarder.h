// The terminal runtime's observer: turns record changes, accepted provider
// events and sent prompts into "event" frames for the account that owns the
// terminal. Called synchronously on the runtime's threads; takes only the
// queue lock and whatever `facts` takes, briefly, and never waits on the
// network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device_link/event_payloads.h"
#include "device_link/event_queues.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta::device_link {

class EventForwarder : public TerminalObserver {
 public:
  /// `facts(terminal_id)` gives the settings and the open question count
  /// an upserted terminal is described with.
  EventForwarder(std::shared_ptr<EventQueues> queues,
                 std::function<UpsertFacts(const std::string& terminal_id)> facts);

  void record_changed(const TerminalRecord& record) override;
  void provider_event(const TerminalRecord& record, const ProviderEventEnvelope& envelope) override;
  void prompt_sent(const TerminalRecord& record, const std::string& message_id,
                   const std::string& prompt) override;

 private:
  void forward(const TerminalRecord& record, std::string_view kind, Json payload,
               std::uint64_t now);

  std::shared_ptr<EventQueues> queues_;
  std::function<UpsertFacts(const std::string&)> facts_;
};

}  // namespace corvanta::device_link
