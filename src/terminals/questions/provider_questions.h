// The provider-event tables: the log of recent events, the open questions,
// the requests waiting for the user's decision and the settled set, plus
// the ring of received event IDs. Each is behind its own lock, taken only
// for the lookup or change at hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/history/terminal_record.h"
#include "terminals/questions/answer_slot.h"
#include "terminals/questions/received_id_ring.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

inline constexpr std::size_t kEventLogLimit = 128;
inline constexpr std::size_t kWaiterLimit = 128;
/// How long an agent is held for the user's decision.
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(535);

inline constexpr std::string_view kProviderEventName = "corvanta-terminal-provider-event";
inline constexpr std::string_view kProviderEventSettledName =
    "corvanta-terminal-provider-event-settled";

/// How the receiver goes on with an accepted event.
struct EventAcceptance {
  enum class Outcome {
    accepted,          // recorded; nothing will follow (202)
    too_many_waiting,  // refused, its ID released for another try (429)
    waiting,           // recorded; wait on `slot` (200 or 204)
  };
  Outcome outcome = Outcome::accepted;
  std::shared_ptr<AnswerSlot> slot;
};

/// One accepted event with what the tables look at, worked out once.
struct LoggedEvent {
  std::string id;
  std::string terminal_id;
  std::string scope_id;
  std::string kind;
  std::string occurred_at;
  bool blocking = false;
  std::optional<std::string> correlation_key;
  bool asks_question = false;  // an end-of-turn question
  ProviderEventEnvelope envelope;
};

/// A waiter taken out of the table to be answered.
struct TakenWaiter {
  AnswerSender sender;
  std::string terminal_id;
};

class ProviderQuestions {
 public:
  explicit ProviderQuestions(std::chrono::milliseconds answer_wait = kAnswerWait);

  /// The longest a blocking event is held, by the monotonic clock.
  std::chrono::milliseconds answer_wait() const { return answer_wait_; }

  ReceivedIdRing& received_ids() { return received_ids_; }

  /// Takes an accepted, normalised envelope and a copy of its terminal's
  /// record: settles the questions it resolves, then either records it
  /// (accepted), or for a blocking event registers a waiter and records it
  /// (waiting), or refuses it when the waiters table is full.
  EventAcceptance accept_provider_event(TerminalRuntime& runtime, ProviderEventEnvelope envelope,
                                        const TerminalRecord& record);

  /// The end of a wait, whatever ended it: removes the waiter that holds
  /// `slot` (if still there) and the open question, then settles the event,
  /// dismissed unless `answered`.
  void end_wait(TerminalRuntime& runtime, const std::string& event_id,
                const std::string& terminal_id, const std::shared_ptr<AnswerSlot>& slot,
                bool answered);

  /// Settles an event at most once, emitting
  /// "corvanta-terminal-provider-event-settled" the first time.
  void settle_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                             const std::string& terminal_id, bool dismissed);

  /// Drops these terminals' waiters (their requests end without an answer)
  /// and open questions, and settles their logged events without a word.
  void forget_terminal_questions(const std::set<std::string>& terminal_ids);

  /// After a scope's terminals stopped: without a scope empties the log, the
  /// settled set, the open questions and the ring; with one removes that
  /// scope's events and open questions and the ring entries of
  /// `terminal_ids`.
  void prune_provider_events(const std::optional<std::string>& scope,
                             const std::set<std::string>& terminal_ids);

  /// Takes the waiter of `event_id` out of the table when it belongs to
  /// `scope` and `check(kind)` passes; otherwise leaves it in place and fails
  /// ("this terminal question is no longer waiting for an answer", "terminal
  /// not found", or the check's message).
  Result<TakenWaiter> take_waiter(const std::string& event_id, std::string_view scope,
                                  const std::function<Status(std::string_view kind)>& check);

  /// The event in the log (newest first), else among the open questions.
  std::shared_ptr<const LoggedEvent> find_event(const std::string& event_id);

  /// How many questions of the terminal are open.
  std::size_t open_question_count(const std::string& terminal_id);

  /// The unsettled events of these terminals, in order of occurredAt; a
  /// blocking one only while it is waited on.
  std::vector<std::shared_ptr<const ProviderEventEnvelope>> pending_events(
      const std::set<std::string>& terminal_ids);

 private:
  struct Waiter {
    AnswerSender sender;
    std::string terminal_id;
    std::string scope;
    std::string kind;
  };
  using EventPtr = std::shared_ptr<const LoggedEvent>;

  void settle_resolved_questions(TerminalRuntime& runtime, const LoggedEvent& event);
  void record_event(TerminalRuntime& runtime, const EventPtr& event);
  void forget_settled(const std::vector<std::string>& event_ids);

  const std::chrono::milliseconds answer_wait_;
  ReceivedIdRing received_ids_;

  std::mutex log_lock_;
  std::deque<EventPtr> log_;  // oldest first
  std::mutex open_lock_;
  std::map<std::string, EventPtr> open_;
  std::mutex waiters_lock_;
  std::map<std::string, Waiter> waiters_;
  std::mutex settled_lock_;
  std::unordered_set<std::string> settled_;
};

/// The hooks through which the runtime tells `questions` that sessions
/// ended and scopes stopped.
QuestionHooks question_hooks_for(const std::shared_ptr<ProviderQuestions>& questions);

}  // namespace corvanta
