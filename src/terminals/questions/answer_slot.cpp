/*
 * Carries one decision from a sender to a receiver through a state guarded by one mutex. The first
 * send, drop or close to reach a waiting slot settles whether there is a decision, and close
 * collects it at most once. The ready callback runs after the lock is released, so it can call
 * back into the slot without deadlock.
 */
#include "terminals/questions/answer_slot.h"

namespace corvanta {

AnswerSlot::Delivery AnswerSlot::send(Json decision) {
  std::function<void()> ready;
  Delivery delivery = Delivery::delivered;
  {
    std::lock_guard lock(lock_);
    if (state_ == State::waiting) {
      state_ = State::decided;
      decision_ = std::move(decision);
    } else if (state_ == State::abandoned) {
      state_ = State::dropped;
      delivery = Delivery::gone;
    } else {
      return Delivery::gone;
    }
    ready = std::move(ready_);
  }
  if (ready) ready();
  return delivery;
}

void AnswerSlot::drop() {
  std::function<void()> ready;
  {
    std::lock_guard lock(lock_);
    if (state_ != State::waiting && state_ != State::abandoned) return;
    state_ = State::dropped;
    ready = std::move(ready_);
  }
  if (ready) ready();
}

void AnswerSlot::on_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(lock_);
    if (state_ == State::closed) return;
    if (state_ == State::waiting || state_ == State::abandoned) {
      ready_ = std::move(ready);
      return;
    }
  }
  // The slot was settled earlier, so no later send or drop would run this callback.
  ready();
}

void AnswerSlot::abandon() {
  std::lock_guard lock(lock_);
  if (state_ == State::waiting) state_ = State::abandoned;
}

std::optional<Json> AnswerSlot::close() {
  std::lock_guard lock(lock_);
  std::optional<Json> decision;
  // Tested before the state becomes `closed`, which would hide that a decision had arrived.
  if (state_ == State::decided) decision = std::move(decision_);
  state_ = State::closed;
  ready_ = nullptr;
  return decision;
}

AnswerSlot::Delivery AnswerSender::send(Json decision) {
  // Emptying `slot_` first makes a second send `gone` and leaves the destructor nothing to drop.
  auto slot = std::move(slot_);
  if (!slot) return AnswerSlot::Delivery::gone;
  return slot->send(std::move(decision));
}

void AnswerSender::reset() {
  if (auto slot = std::move(slot_)) slot->drop();
}

}  // namespace corvanta
