// The live session's outbound frames: any thread pushes, the session's
// writer on the link thread takes them in order and reports what it wrote.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvanta::device_link {

/// What a session may hold unwritten when the backend stops reading. Events
/// may fill a full replay of one account's queue (512 events, the largest a
/// sent prompt of 32,000 escaped characters) so that a replay alone never
/// ends a session; replies and heartbeats, which the backend's own invokes
/// cause, get far less. Past either limit the session ends and the run
/// reconnects after its back-off; the events stay queued until acknowledged.
inline constexpr std::size_t kMaxUnwrittenEventBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxUnwrittenReplyBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kStoppedReadingMessage =
    "the backend stopped reading what this device sends";

class OutboundChannel {
 public:
  /// `wake` is called, on the pushing thread and without the lock, when the
  /// channel goes from empty to holding a frame, when it overflows and when
  /// it is closed. `byte_limit` bounds the bytes pushed and not yet written.
  OutboundChannel(std::function<void()> wake, std::size_t byte_limit);

  /// Appends a frame; false once the channel is closed or has overflowed.
  /// A frame that would take the unwritten bytes past the limit is refused
  /// and overflows the channel for good: its session must end.
  bool push(std::string text);

  /// Takes every waiting frame, oldest first. Their bytes still count until
  /// the writer reports them written.
  std::deque<std::string> take();

  /// The writer is done with `bytes` of taken frames (written or dropped).
  void written(std::size_t bytes);

  /// Refuses later pushes; frames already waiting can still be taken, so
  /// that a session ended by the controller sends them before it closes.
  void close();
  bool closed();
  /// A push was refused for want of room: the peer stopped reading.
  bool overflowed();

 private:
  std::function<void()> wake_;
  const std::size_t byte_limit_;
  std::mutex lock_;
  std::deque<std::string> frames_;
  std::size_t unwritten_bytes_ = 0;  // waiting and taken, not yet written
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace corvanta::device_link
