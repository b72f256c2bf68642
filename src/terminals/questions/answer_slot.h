// The one-shot channel through which the user's decision reaches the agent
// request that waits for it. The waiters table holds the sending end, the
// waiting request the receiving end; exactly one outcome is ever taken.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.h"

namespace corvanta {

class AnswerSlot {
 public:
  enum class Delivery { delivered, gone };

  /// Sending end: hands over the decision. `gone` when the receiving end has
  /// stopped waiting, or the slot was already decided or dropped.
  Delivery send(Json decision);

  /// Sending end gone without a decision; the waiting request ends with none.
  void drop();

  /// Receiving end: `ready` runs once when the slot is decided or dropped, on
  /// the thread that did it (at once when that already happened). It must
  /// not block; it is dropped unrun once the receiving end closes.
  void on_ready(std::function<void()> ready);

  /// Receiving end: the request can no longer be answered (the agent's
  /// connection closed), but the question stays open until its wait ends. A
  /// later send is `gone` and, like a drop, still runs `ready`.
  void abandon();

  /// Receiving end stops waiting; returns the decision when one arrived
  /// first. A later send is `gone`.
  std::optional<Json> close();

 private:
  enum class State { waiting, abandoned, decided, dropped, closed };
  std::mutex lock_;
  State state_ = State::waiting;
  Json decision_;
  std::function<void()> ready_;
};

/// The sending end as a move-only owner: destroying it without sending
/// drops the slot, so a removed waiter always ends its request.
class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  ~AnswerSender() { reset(); }
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept {
    if (this != &other) {
      reset();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }

  AnswerSlot::Delivery send(Json decision);
  const std::shared_ptr<AnswerSlot>& slot() const { return slot_; }

 private:
  void reset();
  std::shared_ptr<AnswerSlot> slot_;
};

}  // namespace corvanta
