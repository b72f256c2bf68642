// What the benchmark programs share: a terminal runtime hosted in-process,
// a bare pseudo-terminal to compare it with, a channel that counts what it
// receives, and small statistics.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta::bench {

using Clock = std::chrono::steady_clock;

/// The built executable and the stand-in agent.
std::string corvanta_executable();
std::string bench_agent();

double elapsed_ms(Clock::time_point from, Clock::time_point to);

/// The median of `values` (which it sorts); 0 for none.
double median(std::vector<double> values);

/// The nearest-rank percentile `p` (0..100) of `values`; 0 for none.
double percentile(std::vector<double> values, double p);

/// This process's resident set in MiB, from /proc/self/status.
Result<double> resident_mib();
/// The peak resident set so far in MiB (VmHWM).
Result<double> peak_resident_mib();

/// Prints one figure of the run as a line "summary {JSON}", which
/// scripts/bench gathers into build-bench/bench-summary.json: the figure
/// and its unit, the product's value, the baseline's name and value, the
/// ratio as the goal states it, and the goal.
void print_summary(const std::string& figure, const std::string& unit, double value,
                   const std::string& baseline, double baseline_value, double ratio,
                   const std::string& goal);

/// Selects what the stand-in agent does (see bench_agent.c); both the hosted
/// runtime's launches and the bare pseudo-terminals inherit it.
void set_agent_mode(const std::string& mode, std::uint64_t flood_bytes = 0);

/// A fresh directory under $TMPDIR, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Counts the output bytes an attached terminal delivers, the moment the
/// first one arrived and the moment a chosen total was reached.
class CountingChannel : public TerminalChannel {
 public:
  bool send_output(const std::string& terminal_id, std::uint64_t sequence,
                   std::string_view chunk) override;
  bool send_event(const Json&) override { return true; }

  /// Forgets what was counted; the next output byte starts the clock again
  /// and `target` bytes stop it.
  void arm(std::uint64_t target);
  /// Waits until `bytes` output bytes were counted since the last arm.
  bool wait_for(std::uint64_t bytes, std::chrono::milliseconds timeout);
  std::uint64_t counted();
  /// Output events counted since the last arm.
  std::uint64_t chunks();
  /// Time from the first counted byte to the target; none before it is reached.
  std::optional<double> span_ms();
  /// When the counted bytes last grew.
  Clock::time_point last_arrival();
  /// The longest time between two output events from the first counted byte
  /// to the target.
  double longest_gap_ms();
  /// Output events whose sequence did not follow the one before.
  std::uint64_t sequence_gaps();

 private:
  std::mutex lock_;
  std::condition_variable grew_;
  std::uint64_t counted_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t awaited_ = 0;  // what wait_for waits for
  std::uint64_t chunks_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t gaps_ = 0;
  double longest_gap_ = 0;
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> reached_;
  Clock::time_point last_;
};

/// Decoded length of standard Base64 text with canonical padding.
std::size_t decoded_size(std::string_view base64);

/// A record as the benchmarks' terminals have it: one scope, device and
/// workspace, a fresh ID, created now.
TerminalRecord bench_record(TerminalProvider provider, std::string cwd, TerminalStatus status);

/// A terminal runtime in this process whose "codex" is the stand-in agent.
/// The process's PATH and HOME point into a scratch directory while it lives.
class RuntimeHost {
 public:
  /// `helper` is the application executable started as supervisor.
  RuntimeHost(const std::string& helper, const std::string& agent);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  /// Launches a new codex terminal; its ID.
  Result<std::string> launch();
  /// Attaches `channel`; the number of output bytes already in the snapshot.
  Result<std::uint64_t> attach(const std::string& id, std::shared_ptr<TerminalChannel> channel);
  Status write(const std::string& id, std::string_view bytes);
  /// Takes the session out of the tables and stops it, as a stop command would.
  Status stop(const std::string& id);
  /// Removes a stopped terminal's record, stored scrollback and journal, so
  /// that the next round starts from the same history.
  void forget(const std::string& id);
  /// Gives the history `count` finished terminals each holding a full 1 MiB
  /// of stored scrollback, as a user with many terminals has.
  void add_stored_terminals(int count);
  /// Stops every session still live.
  void stop_all();

  std::shared_ptr<LiveSession> session(const std::string& id);
  RuntimeState& runtime() { return *runtime_; }
  /// Where the stand-in agent is reachable as "codex".
  const std::string& agent_link() const { return agent_link_; }
  const std::string& scratch() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::string agent_link_;
  std::shared_ptr<RuntimeState> runtime_;
};

/// The stand-in agent in a pseudo-terminal of its own, with nothing between
/// it and the reader: the floor the product is compared with.
class BarePty {
 public:
  BarePty() = default;
  ~BarePty();
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;

  /// forkpty + exec of `program`, 32 rows by 120 columns like a launch;
  /// with `args` the program is looked up on PATH and given them.
  Status start(const std::string& program, const std::vector<std::string>& args = {});
  /// Reads what is there, waiting up to `timeout`; 0 bytes when none came.
  Result<std::size_t> read_some(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
  /// Reads until `count` bytes arrived in all.
  Status read_exactly(std::size_t count, std::chrono::milliseconds timeout);
  Status write(std::string_view bytes);
  /// Hangs up the terminal, ends the child and reaps it.
  void stop();

  int master() const { return master_; }

 private:
  int master_ = -1;
  pid_t child_ = -1;
};

}  // namespace corvanta::bench
