// The one thread of a live terminal that touches its pseudo-terminal: it
// reads the output and writes the queued input, and never blocks on the
// terminal, so a program that stops reading its input holds up nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvanta {

/// Input waiting for a terminal that does not read: four full-size writes.
inline constexpr std::size_t kInputQueueCapacity = 4 * 262144;

/// Threads: `start` runs the pump thread, which alone reads and writes the
/// master and closes it when it ends, and which starts and joins a recorder
/// thread (burst_recorder.h) that runs `on_output` while the pump reads on.
/// Every other method may be called from any thread; each takes the pump's
/// own locks briefly, never across a wait on the terminal or a recording.
class PtyPump {
 public:
  using OutputHandler = std::function<void(std::span<const std::string_view> chunks)>;
  using EndHandler = std::function<void()>;

  /// Takes the master side; it is made non-blocking.
  explicit PtyPump(UniqueFd master);
  ~PtyPump();
  PtyPump(const PtyPump&) = delete;
  PtyPump& operator=(const PtyPump&) = delete;

  /// Starts the thread. `on_output` gets every chunk read, in order, each
  /// at most 8 KiB: a burst at a time (at most 1 MiB), the chunks of one
  /// read and of the reads that found more output waiting right after it or
  /// while the burst before was being recorded. Calls never overlap; they
  /// run on the recorder thread, and the last one may run on the pump thread
  /// after the recorder ended. `on_end` runs last, on the pump thread, after
  /// the master was closed and everything read was given to `on_output`,
  /// when the terminal reported end of stream or `end` was asked for.
  void start(OutputHandler on_output, EndHandler on_end);

  /// Queues input for the thread to write, in order. Fails with
  /// "terminal input is backed up: the program in this terminal is not
  /// reading its input" when the queue would exceed its capacity, and with
  /// "could not write to terminal: {error}" after a write failed.
  Status send(std::string_view bytes);

  /// Sets the window size; 0 or an errno value (EBADF once closed).
  int resize(std::uint16_t rows, std::uint16_t cols);

  /// Runs `use` on the master while it is open (an ioctl, never a wait);
  /// its result, or EBADF once the master was closed.
  int with_master(const std::function<int(int master)>& use);

  /// Asks the thread to stop and waits until it has closed the master and
  /// recorded what it had read. Must not be called from the pump or the
  /// recorder thread.
  void end();

  /// True once the thread has finished (or never started and `end` ran).
  bool ended();

 private:
  void run();
  void wake();

  std::mutex fd_lock_;  // the master's validity, for `resize`
  UniqueFd master_;
  UniqueFd wake_;  // eventfd: input queued, end asked or a burst recorded

  std::mutex lock_;  // everything below
  std::condition_variable changed_;
  std::string queue_;  // input not yet written
  std::string write_error_;
  bool stop_ = false;
  bool started_ = false;
  bool ended_ = false;
  OutputHandler on_output_;
  EndHandler on_end_;
};

}  // namespace corvanta
