/*
 * Takes provider events from agent terminals, keeps the recent ones in a bounded log and tracks
 * which questions are open, waited on or settled. A blocking event gets an AnswerSlot: the caller
 * waits on it while its sender sits in waiters_, until the question is answered, replaced,
 * forgotten or its wait ends. Settling is an insert into settled_, and only the insert that adds
 * the ID emits the settled event. The four tables have separate mutexes that are never held
 * together, so a method that reads several of them combines snapshots taken moments apart. Calls
 * into the runtime are made with none of them held.
 */
#include "terminals/questions/provider_questions.h"

#include <algorithm>

#include "terminals/questions/question_rules.h"
#include "terminals/questions/session_started_update.h"

namespace corvanta {
namespace {

std::shared_ptr<const LoggedEvent> make_logged_event(ProviderEventEnvelope envelope) {
  auto event = std::make_shared<LoggedEvent>();
  event->id = envelope.id;
  event->terminal_id = envelope.terminal.id;
  event->scope_id = envelope.terminal.scope_id.value_or("");
  event->kind = envelope.kind;
  event->occurred_at = envelope.occurred_at;
  event->blocking = envelope.blocking;
  event->correlation_key = question_correlation_key(envelope.event);
  event->asks_question = event->kind == kTurnCompleted && is_end_of_turn_question(envelope.event);
  // Moved last, because every field above is still read from the envelope.
  event->envelope = std::move(envelope);
  return event;
}

// The kind of question that an event of `kind` resolves, if any.
std::string_view resolved_kind(std::string_view kind) {
  if (kind == kPermissionResolved) return kPermissionRequested;
  if (kind == kElicitationResolved) return kElicitationRequested;
  // The empty view tells settle_resolved_questions that this kind resolves no request.
  return {};
}

}  // namespace

ProviderQuestions::ProviderQuestions(std::chrono::milliseconds answer_wait)
    : answer_wait_(answer_wait) {}

EventAcceptance ProviderQuestions::accept_provider_event(TerminalRuntime& runtime,
                                                         ProviderEventEnvelope envelope,
                                                         const TerminalRecord& record) {
  EventPtr event = make_logged_event(std::move(envelope));
  // Runs before the capacity check, so even an event that is refused below has settled the
  // question it resolves. Windows also hear of the settlement before they hear of this event.
  settle_resolved_questions(runtime, *event);
  if (!event->blocking) {
    record_event(runtime, event);
    return {EventAcceptance::Outcome::accepted, nullptr};
  }

  auto slot = std::make_shared<AnswerSlot>();
  AnswerSender replaced;
  bool full = false;
  {
    std::lock_guard lock(waiters_lock_);
    // An ID that already has a waiter passes even at the limit, since replacing its entry does not
    // grow the table. With 128 waiters a new ID is refused and a repeated one is not.
    full = waiters_.size() >= kWaiterLimit && !waiters_.contains(event->id);
    if (!full) {
      Waiter waiter{AnswerSender(slot), event->terminal_id, record.scope_id, event->kind};
      auto [it, inserted] = waiters_.try_emplace(event->id);
      // The old sender is moved out instead of being overwritten here, so it is destroyed when the
      // method returns and not under waiters_lock_.
      if (!inserted) replaced = std::move(it->second.sender);
      it->second = std::move(waiter);
    }
  }
  if (full) {
    // Let the agent's retry through once a place is free.
    received_ids_.remove(event->id);
    return {EventAcceptance::Outcome::too_many_waiting, nullptr};
  }
  // The waiter is registered before the event is emitted, so an answer given as soon as a window
  // shows the question finds it.
  record_event(runtime, event);
  return {EventAcceptance::Outcome::waiting, std::move(slot)};
}

// Walks the log from newest to oldest and settles at most one question of the same terminal. A
// submitted prompt answers the newest unsettled end-of-turn question. A resolution looks for a
// request of the matching kind, by correlation key when it has one and otherwise only if a single
// candidate exists.
void ProviderQuestions::settle_resolved_questions(TerminalRuntime& runtime,
                                                  const LoggedEvent& event) {
  const bool prompt = event.kind == kPromptSubmitted;
  const std::string_view requested = resolved_kind(event.kind);
  if (!prompt && requested.empty()) return;

  std::unordered_set<std::string> settled;
  {
    std::lock_guard lock(settled_lock_);
    // Copied so that the search below needs log_lock_ alone.
    settled = settled_;
  }
  std::optional<std::string> found;
  {
    std::lock_guard lock(log_lock_);
    std::size_t candidates = 0;
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      const LoggedEvent& logged = **it;
      if (logged.terminal_id != event.terminal_id || settled.contains(logged.id)) continue;
      if (prompt) {
        if (logged.asks_question) {
          found = logged.id;
          break;
        }
        continue;
      }
      if (logged.kind != requested) continue;
      // A resolution with a key that matches nothing settles nothing; it does not fall back to the
      // single candidate rule.
      if (event.correlation_key) {
        if (logged.correlation_key == event.correlation_key) {
          found = logged.id;
          break;
        }
        continue;
      }
      // Without a key only an unambiguous request is settled.
      if (++candidates > 1) {
        // With two unsettled permission requests the first sets found, then the second raises
        // candidates to 2 and clears it, so neither is settled.
        found.reset();
        break;
      }
      found = logged.id;
    }
  }
  // Called after log_lock_ is released, because settling takes another lock and emits to the
  // windows.
  if (found) settle_provider_event(runtime, *found, event.terminal_id, false);
}

void ProviderQuestions::record_event(TerminalRuntime& runtime, const EventPtr& event) {
  // The log limit does not trim open_, so find_event and pending_events can still reach a blocking
  // event after 128 newer ones have pushed it out of the log.
  if (event->blocking) {
    std::lock_guard lock(open_lock_);
    open_.insert_or_assign(event->id, event);
  }
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(log_lock_);
    log_.push_back(event);
    while (log_.size() > kEventLogLimit) {
      dropped.push_back(log_.front()->id);
      log_.pop_front();
    }
  }
  // The settled mark goes when the event leaves the log, so settled_ does not keep the ID of every
  // event ever logged.
  forget_settled(dropped);

  // Done before the observer is called, so the record it is given is read after this update.
  if (event->kind == kSessionStarted) {
    apply_session_started(runtime, event->terminal_id, event->envelope.session);
  }
  // The windows read the envelope as JSON; the observer takes it typed.
  runtime.emit(kProviderEventName, envelope_to_json(event->envelope));

  if (auto observer = runtime.observer()) {
    auto current = runtime.record(event->terminal_id);
    // The observer is skipped when the runtime no longer has a record of the terminal.
    if (current) observer->provider_event(*current, event->envelope);
  }
}

// Counts open_ without looking at settled_, so a question that was settled early still counts
// until its wait ends or its terminal or scope is cleared.
std::size_t ProviderQuestions::open_question_count(const std::string& terminal_id) {
  std::lock_guard lock(open_lock_);
  std::size_t count = 0;
  for (const auto& [id, event] : open_) count += event->terminal_id == terminal_id ? 1 : 0;
  return count;
}

void ProviderQuestions::forget_settled(const std::vector<std::string>& event_ids) {
  if (event_ids.empty()) return;
  std::lock_guard lock(settled_lock_);
  for (const auto& id : event_ids) settled_.erase(id);
}

void ProviderQuestions::end_wait(TerminalRuntime& runtime, const std::string& event_id,
                                 const std::string& terminal_id,
                                 const std::shared_ptr<AnswerSlot>& slot, bool answered) {
  AnswerSender removed;
  {
    std::lock_guard lock(waiters_lock_);
    auto it = waiters_.find(event_id);
    // Comparing slots keeps the late end of a replaced wait from removing the newer waiter
    // registered under the same ID.
    if (it != waiters_.end() && it->second.sender.slot() == slot) {
      removed = std::move(it->second.sender);
      waiters_.erase(it);
    }
  }
  {
    std::lock_guard lock(open_lock_);
    open_.erase(event_id);
  }
  // Emits nothing if the event is already settled, as it is after terminal_answer_event has
  // delivered a decision and settled it first.
  settle_provider_event(runtime, event_id, terminal_id, !answered);
}

void ProviderQuestions::settle_provider_event(TerminalRuntime& runtime,
                                              const std::string& event_id,
                                              const std::string& terminal_id, bool dismissed) {
  {
    std::lock_guard lock(settled_lock_);
    // Testing and marking are one step under the lock, so when an answer and the end of the wait
    // race, only one of them emits.
    if (!settled_.insert(event_id).second) return;
  }
  Json payload = Json::object();
  payload["eventId"] = event_id;
  payload["terminalId"] = terminal_id;
  payload["resolution"] = dismissed ? "dismissed" : "answered";
  runtime.emit(kProviderEventSettledName, payload);
}

void ProviderQuestions::forget_terminal_questions(const std::set<std::string>& terminal_ids) {
  // Holds the senders until the end of the method; destroying them inside the loop would end the
  // requests before their events are marked settled.
  std::vector<AnswerSender> dropped;
  {
    std::lock_guard lock(waiters_lock_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (terminal_ids.contains(it->second.terminal_id)) {
        dropped.push_back(std::move(it->second.sender));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(open_lock_);
    std::erase_if(open_, [&](const auto& entry) {
      return terminal_ids.contains(entry.second->terminal_id);
    });
  }
  std::vector<std::string> logged;
  {
    std::lock_guard lock(log_lock_);
    for (const auto& event : log_) {
      if (terminal_ids.contains(event->terminal_id)) logged.push_back(event->id);
    }
  }
  {
    std::lock_guard lock(settled_lock_);
    settled_.insert(logged.begin(), logged.end());
  }
  // Only now end the waiting requests, so their ends find the events
  // settled and announce nothing.
  dropped.clear();
}

void ProviderQuestions::prune_provider_events(const std::optional<std::string>& scope,
                                              const std::set<std::string>& terminal_ids) {
  // Neither branch touches waiters_, so pruning by itself ends no wait.
  if (!scope) {
    {
      std::lock_guard lock(log_lock_);
      log_.clear();
    }
    {
      std::lock_guard lock(settled_lock_);
      settled_.clear();
    }
    {
      std::lock_guard lock(open_lock_);
      open_.clear();
    }
    received_ids_.clear();
    return;
  }
  std::vector<std::string> removed;
  {
    std::lock_guard lock(log_lock_);
    std::erase_if(log_, [&](const EventPtr& event) {
      if (event->scope_id != *scope) return false;
      // IDs are collected while the events go, so that their settled marks can be dropped once
      // log_lock_ is released.
      removed.push_back(event->id);
      return true;
    });
  }
  forget_settled(removed);
  {
    std::lock_guard lock(open_lock_);
    std::erase_if(open_, [&](const auto& entry) { return entry.second->scope_id == *scope; });
  }
  // Ring entries carry a terminal ID but no scope, which is why the caller passes the scope's
  // terminals as well.
  received_ids_.remove_terminals(terminal_ids);
}

Result<TakenWaiter> ProviderQuestions::take_waiter(
    const std::string& event_id, std::string_view scope,
    const std::function<Status(std::string_view kind)>& check) {
  // Held while check runs, so check must not call anything that takes waiters_lock_ again; the
  // mutex is not recursive.
  std::lock_guard lock(waiters_lock_);
  auto it = waiters_.find(event_id);
  if (it == waiters_.end()) return fail("this terminal question is no longer waiting for an answer");
  if (it->second.scope != scope) return fail("terminal not found");
  if (auto checked = check(it->second.kind); !checked) return std::move(checked).take_error();
  // The sender is taken and the entry erased under the same lock, so of two answers to one
  // question the second finds no waiter and fails.
  TakenWaiter taken{std::move(it->second.sender), it->second.terminal_id};
  waiters_.erase(it);
  return taken;
}

std::shared_ptr<const LoggedEvent> ProviderQuestions::find_event(const std::string& event_id) {
  {
    std::lock_guard lock(log_lock_);
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if ((*it)->id == event_id) return *it;
    }
  }
  // Reached when the log does not hold the event; a blocking one may still be open.
  std::lock_guard lock(open_lock_);
  auto it = open_.find(event_id);
  return it == open_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const ProviderEventEnvelope>> ProviderQuestions::pending_events(
    const std::set<std::string>& terminal_ids) {
  std::set<std::string> waiting;
  {
    std::lock_guard lock(waiters_lock_);
    for (const auto& entry : waiters_) waiting.insert(entry.first);
  }
  std::unordered_set<std::string> settled;
  {
    std::lock_guard lock(settled_lock_);
    settled = settled_;
  }
  std::vector<EventPtr> events;
  {
    std::lock_guard lock(log_lock_);
    events.assign(log_.begin(), log_.end());
  }
  {
    // Open events that are also in the log are skipped, so that none is listed twice.
    std::unordered_set<std::string> logged;
    for (const auto& event : events) logged.insert(event->id);
    std::lock_guard lock(open_lock_);
    for (const auto& [id, event] : open_) {
      if (!logged.contains(id)) events.push_back(event);
    }
  }
  // Times are compared as text, so the order is chronological only while they share one sortable
  // format. Equal times keep the order in which they were gathered, logged events first.
  std::stable_sort(events.begin(), events.end(), [](const EventPtr& a, const EventPtr& b) {
    return a->occurred_at < b->occurred_at;
  });

  std::vector<std::shared_ptr<const ProviderEventEnvelope>> pending;
  for (const auto& event : events) {
    if (!terminal_ids.contains(event->terminal_id) || settled.contains(event->id)) continue;
    // Without a waiter nobody can receive an answer, so a blocking event is left out even if it is
    // not settled yet.
    if (event->blocking && !waiting.contains(event->id)) continue;
    // The pointer leads to the envelope but owns the whole LoggedEvent, so it stays valid after
    // the log drops the event.
    pending.emplace_back(event, &event->envelope);  // shares the logged event
  }
  return pending;
}

QuestionHooks question_hooks_for(const std::shared_ptr<ProviderQuestions>& questions) {
  // Both hooks capture the shared pointer by value, which keeps the tables alive as long as the
  // hooks exist.
  return QuestionHooks{
      [questions](const std::string& terminal_id) {
        questions->forget_terminal_questions({terminal_id});
      },
      [questions](const std::optional<std::string>& scope,
                  const std::set<std::string>& terminal_ids) {
        questions->prune_provider_events(scope, terminal_ids);
      }};
}

}  // namespace corvanta
