/*
 * Keeps a terminal's scrollback in step with its sequence number, passes new output to the
 * subscribed channels, and guards the session's lease and exit flags. New output is appended to
 * the scrollback first and sent afterwards, while a subscriber takes its snapshot and registers
 * under the same output lock. Sends work on a copied list with no lock held, so a slow channel
 * does not hold up other users of the session. The exited and drained flags share one condition
 * variable.
 */
#include "terminals/runtime/live_session.h"

#include <utility>
#include <vector>

#include "terminals/watchdog/supervisor_link.h"

namespace corvanta {

void SessionOutput::restore(const StoredOutput& stored) {
  std::lock_guard lock(lock_);
  ring_.assign(stored.bytes);
  sequence_ = stored.sequence;
}

std::uint64_t SessionOutput::sequence() const {
  std::lock_guard lock(lock_);
  return sequence_;
}

void SessionOutput::append(std::span<const std::string_view> chunks, std::uint64_t newest) {
  std::lock_guard lock(lock_);
  for (std::string_view chunk : chunks) ring_.append(chunk);
  sequence_ = newest;
}

StoredOutput SessionOutput::snapshot() const {
  StoredOutput stored;
  std::lock_guard lock(lock_);
  stored.bytes = ring_.contents();
  stored.sequence = sequence_;
  return stored;
}

std::size_t SessionOutput::size() const {
  std::lock_guard lock(lock_);
  return ring_.size();
}

StoredOutput SessionOutput::subscribe(const std::string& subscription_id,
                                      std::shared_ptr<TerminalChannel> channel) {
  StoredOutput stored;
  std::lock_guard lock(lock_);
  stored.bytes = ring_.contents();
  stored.sequence = sequence_;
  // Taken while `lock_` is still held: if it were released first, a burst could be appended and
  // sent in between and reach neither the snapshot nor this channel. A chunk already appended but
  // not yet sent arrives both ways; its sequence number is then not above the snapshot's.
  std::lock_guard subscribers(subscribers_lock_);
  subscribers_[subscription_id] = std::move(channel);
  return stored;
}

void SessionOutput::unsubscribe(const std::string& subscription_id) {
  std::lock_guard lock(subscribers_lock_);
  subscribers_.erase(subscription_id);
}

template <typename Send>
void SessionOutput::send_to_all(const Send& send) {
  // The copied pointers keep a channel alive until its send returns, even if it is unsubscribed
  // meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<TerminalChannel>>> targets;
  {
    std::lock_guard lock(subscribers_lock_);
    targets.assign(subscribers_.begin(), subscribers_.end());
  }
  std::vector<std::string> refused;
  for (const auto& [id, channel] : targets) {
    if (!send(*channel)) refused.push_back(id);
  }
  if (refused.empty()) return;
  std::lock_guard lock(subscribers_lock_);
  for (const auto& id : refused) subscribers_.erase(id);
}

void SessionOutput::send_output(const std::string& terminal_id, std::uint64_t sequence,
                                std::string_view chunk) {
  send_to_all(
      [&](TerminalChannel& channel) { return channel.send_output(terminal_id, sequence, chunk); });
}

void SessionOutput::send_event(const Json& message) {
  send_to_all([&](TerminalChannel& channel) { return channel.send_event(message); });
}

void LiveSession::hold_lease(UniqueFd lease) {
  std::lock_guard lock(lease_lock_);
  lease_ = std::move(lease);
}

Status LiveSession::authorize_agent(std::string_view run_nonce) {
  std::lock_guard lock(lease_lock_);
  // The lock stays held through the call so that the lease cannot be replaced while its descriptor
  // is in use.
  return authorize_provider_launch(lease_.get(), run_nonce);
}

void LiveSession::release_supervisor() {
  std::lock_guard lock(lease_lock_);
  corvanta::release_supervisor(lease_.get());
}

void LiveSession::mark_exited() {
  {
    std::lock_guard lock(flags_lock_);
    exited_ = true;
  }
  flags_changed_.notify_all();
}

void LiveSession::mark_drained() {
  {
    std::lock_guard lock(flags_lock_);
    drained_ = true;
  }
  flags_changed_.notify_all();
}

bool LiveSession::wait_exited(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(flags_lock_);
  // The flag is tested before waiting, so one set earlier returns at once; at the deadline the
  // result is the flag's current value.
  return flags_changed_.wait_until(lock, deadline, [&] { return exited_; });
}

bool LiveSession::wait_drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(flags_lock_);
  return flags_changed_.wait_until(lock, deadline, [&] { return drained_; });
}

Json exited_event(const std::string& terminal_id, std::optional<std::uint32_t> exit_code) {
  Json data = Json::object();
  data["terminalId"] = terminal_id;
  // Tests presence, not value: exit code 0 is sent as 0, and only a missing code becomes null.
  data["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  Json event = Json::object();
  event["event"] = "exited";
  event["data"] = std::move(data);
  return event;
}

}  // namespace corvanta
