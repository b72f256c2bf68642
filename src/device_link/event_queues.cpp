#include "device_link/event_queues.h"

#include <algorithm>

#include "common/diagnostics.h"

namespace corvanta::device_link {

void EventQueues::note_sign_in(const std::string& scope) {
  std::lock_guard lock(lock_);
  const std::uint64_t order = next_sign_in_++;
  sign_ins_[scope] = order;
  if (auto found = queues_.find(scope); found != queues_.end()) found->second.signed_in = order;
}

void EventQueues::forward(const std::string& scope, const std::string& id, std::string text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(lock_);
    auto [it, created] = queues_.try_emplace(scope);
    Queue& queue = it->second;
    if (created) {
      auto known = sign_ins_.find(scope);
      queue.signed_in = known != sign_ins_.end() ? known->second : next_sign_in_++;
    }
    queue.events.push_back(Event{id, text});
    while (queue.events.size() > kEventsPerScope) {
      queue.events.pop_front();
      ++queue.dropped;
    }
    while (queues_.size() > kScopeLimit) {
      auto oldest = std::min_element(queues_.begin(), queues_.end(), [](const auto& a, const auto& b) {
        return a.second.signed_in < b.second.signed_in;
      });
      lines.push_back("dropped " + std::to_string(oldest->second.events.size()) +
                      " unacked terminal event(s) for a principal that has not been signed in for " +
                      std::to_string(kScopeLimit) + " sign-ins");
      queues_.erase(oldest);
    }
    if (live_ && live_scope_ == scope) live_->push(std::move(text));
  }
  for (const auto& line : lines) diag::device_link(line);
}

void EventQueues::attach(const std::string& scope, std::shared_ptr<OutboundChannel> channel) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(lock_);
    live_scope_ = scope;
    live_ = channel;
    auto found = queues_.find(scope);
    if (found != queues_.end()) {
      Queue& queue = found->second;
      if (queue.dropped != 0) {
        lines.push_back(std::to_string(queue.dropped) +
                        " terminal event(s) were dropped from the replay queue while the link was down");
        queue.dropped = 0;
      }
      for (const auto& event : queue.events) {
        if (!channel->push(event.text)) {
          lines.push_back("the link went down mid-replay; the rest stays queued for the next welcome");
          break;
        }
      }
    }
  }
  for (const auto& line : lines) diag::device_link(line);
}

void EventQueues::detach(const std::shared_ptr<OutboundChannel>& channel) {
  std::lock_guard lock(lock_);
  if (channel && live_ != channel) return;
  live_.reset();
  live_scope_.reset();
}

void EventQueues::acknowledge(const std::string& scope, const std::string& id) {
  std::lock_guard lock(lock_);
  auto found = queues_.find(scope);
  if (found == queues_.end()) return;
  auto& events = found->second.events;
  auto event = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.id == id; });
  if (event != events.end()) events.erase(event);
}

std::vector<std::string> EventQueues::queued_ids(const std::string& scope) {
  std::lock_guard lock(lock_);
  std::vector<std::string> ids;
  if (auto found = queues_.find(scope); found != queues_.end()) {
    for (const auto& event : found->second.events) ids.push_back(event.id);
  }
  return ids;
}

}  // namespace corvanta::device_link
