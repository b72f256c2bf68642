// One connected UI client as the bridge sees it: an id and a way to queue a
// text frame. Internal to the shell; the WebSocket session implements it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corvanta::shell::detail {

class ClientLink {
 public:
  explicit ClientLink(std::uint64_t id) : id_(id) {}
  virtual ~ClientLink() = default;
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  std::uint64_t id() const { return id_; }
  bool open() const { return open_.load(std::memory_order_acquire); }
  void mark_closed() { open_.store(false, std::memory_order_release); }

  /// Queues one text frame from any thread; false once the connection has
  /// closed or the shell has shut down.
  virtual bool send(std::string text) = 0;

  /// Queues one terminal output frame of channel `key`, like `send`, except
  /// that a connection far behind drops it: the page sees the gap in the
  /// chunks' sequence numbers and catches up from the snapshot. The newest
  /// dropped frame of each channel is sent once the backlog drains, so even
  /// a flood's last chunk shows the gap.
  virtual bool send_output(std::uint64_t key, std::string text) = 0;

 private:
  const std::uint64_t id_;
  std::atomic<bool> open_{true};
};

}  // namespace corvanta::shell::detail
