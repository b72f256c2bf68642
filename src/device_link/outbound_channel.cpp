/*
 * Queues frames under one mutex and counts their bytes from push until the writer reports them
 * written. Closing and overflowing are both final, and wake_ runs after the lock is released, so
 * the callback may use the channel.
 */
#include "device_link/outbound_channel.h"

#include <algorithm>
#include <utility>

namespace corvanta::device_link {

OutboundChannel::OutboundChannel(std::function<void()> wake, std::size_t byte_limit)
    : wake_(std::move(wake)), byte_limit_(byte_limit) {}

bool OutboundChannel::push(std::string text) {
  bool wake = false;
  bool accepted = false;
  {
    std::lock_guard lock(lock_);
    if (closed_ || overflowed_) return false;
    // Subtracting cannot wrap, as the count never passes the limit. With limit 100 and 90
    // unwritten, 10 bytes fit and 11 overflow.
    if (text.size() > byte_limit_ - unwritten_bytes_) {
      overflowed_ = true;
      wake = true;
    } else {
      // Read before the append: only the first waiting frame wakes the writer.
      wake = frames_.empty();
      unwritten_bytes_ += text.size();
      frames_.push_back(std::move(text));
      accepted = true;
    }
  }
  if (wake && wake_) wake_();
  return accepted;
}

std::deque<std::string> OutboundChannel::take() {
  std::lock_guard lock(lock_);
  return std::exchange(frames_, {});
}

void OutboundChannel::written(std::size_t bytes) {
  std::lock_guard lock(lock_);
  unwritten_bytes_ -= std::min(bytes, unwritten_bytes_);
}

void OutboundChannel::close() {
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
  }
  if (wake_) wake_();
}

bool OutboundChannel::closed() {
  std::lock_guard lock(lock_);
  return closed_;
}

bool OutboundChannel::overflowed() {
  std::lock_guard lock(lock_);
  return overflowed_;
}

}  // namespace corvanta::device_link
