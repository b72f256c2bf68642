#include "device_link/outbound_channel.h"

#include <utility>

namespace corvanta::device_link {

OutboundChannel::OutboundChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

bool OutboundChannel::push(std::string text) {
  bool first = false;
  {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    first = frames_.empty();
    frames_.push_back(std::move(text));
  }
  if (first && wake_) wake_();
  return true;
}

std::deque<std::string> OutboundChannel::take() {
  std::lock_guard lock(lock_);
  return std::exchange(frames_, {});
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

}  // namespace corvanta::device_link
