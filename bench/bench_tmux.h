// tmux as the peer a user would pick instead: the stand-in agent in the one
// pane of a tmux server of its own, seen through an attached tmux client in
// a pseudo-terminal of ours, as a terminal emulator would see it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "common/result.h"

namespace corvanta::bench {

class TmuxPane {
 public:
  TmuxPane() = default;
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  /// Starts a server on a socket in `dir` running `program` in its pane
  /// (no status line, no configuration file) with a client attached at 32
  /// rows by 120 columns, and waits until the pane shows "ready".
  Status start(const std::string& program, const std::string& dir);
  /// Reads the client's output until `text` shows in it; the time the
  /// first byte was read after this call began.
  Result<Clock::time_point> read_until(std::string_view text, std::chrono::milliseconds timeout);
  /// Types into the client, which passes it to the pane.
  Status write(std::string_view bytes) { return client_.write(bytes); }
  /// Ends the server and the client.
  void stop();

 private:
  BarePty client_;
  std::string socket_;
};

}  // namespace corvanta::bench
