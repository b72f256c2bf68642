// The live session's outbound frames: any thread pushes, the session's
// writer on the link thread takes them in order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace corvanta::device_link {

class OutboundChannel {
 public:
  /// `wake` is called, on the pushing thread and without the lock, when the
  /// channel goes from empty to holding a frame, and when it is closed.
  explicit OutboundChannel(std::function<void()> wake);

  /// Appends a frame; false once the channel is closed.
  bool push(std::string text);

  /// Takes every waiting frame, oldest first.
  std::deque<std::string> take();

  /// Refuses later pushes; frames already waiting can still be taken, so
  /// that a session ended by the controller sends them before it closes.
  void close();
  bool closed();

 private:
  std::function<void()> wake_;
  std::mutex lock_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

}  // namespace corvanta::device_link
