// Output throughput: a flooding agent's bytes reaching an attached channel,
// against the same flood through a bare pseudo-terminal whose reader appends
// each read to a file without flushing (the floor), one whose reader flushes
// every read to stable storage before reading on (the durability the
// product promises, paid per read), and a tmux pane (the peer a user would
// pick instead), all in the same run.
//
// bench_output_throughput [MiB per round] [rounds]
// Without a size, a short baseline probe picks one that takes about two
// seconds a round on this machine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_support.h"
#include "bench_tmux.h"
#include "common/file_write.h"
#include "common/system_error.h"

using namespace corvanta;
using namespace corvanta::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr double kMiB = 1048576.0;

struct Round {
  double mib_per_s = 0;
  double chunk_bytes = 0;  // average bytes per read
  double flush_ms = 0;     // median flush, when the reader flushed
  std::uint64_t gaps = 0;
};

// One flood through the bare terminal; MiB/s from the first byte read to
// the write (and with `flush` the flush) of the chunk holding the last one.
Result<Round> baseline_round(const std::string& agent, const std::string& dir,
                             std::uint64_t bytes, bool flush) {
  const std::string path = dir + "/baseline.out";
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!file.valid()) return fail("could not open " + path + ": " + last_os_error());
  BarePty pty;
  if (auto started = pty.start(agent); !started) return std::move(started).take_error();
  if (auto ready = pty.read_exactly(6, 10s); !ready) return std::move(ready).take_error();
  if (auto go = pty.write("g"); !go) return std::move(go).take_error();

  char buffer[kReadSize];
  std::uint64_t received = 0;
  std::uint64_t reads = 0;
  Clock::time_point first;
  std::vector<double> flushes;
  while (received < bytes) {
    auto n = pty.read_some(buffer, sizeof buffer, 30s);
    if (!n) return std::move(n).take_error();
    if (*n == 0) return fail("the bare terminal's flood stalled");
    if (received == 0) first = Clock::now();
    if (int err = write_all(file.get(), std::string_view(buffer, *n)); err != 0) {
      return fail("baseline write failed: " + os_error_text(err));
    }
    if (flush) {
      const auto flush_start = Clock::now();
      if (int err = full_flush(file.get()); err != 0) {
        return fail("baseline flush failed: " + os_error_text(err));
      }
      flushes.push_back(elapsed_ms(flush_start, Clock::now()));
    }
    received += *n;
    ++reads;
  }
  const double ms = elapsed_ms(first, Clock::now());
  pty.stop();
  ::unlink(path.c_str());
  Round round;
  round.mib_per_s = static_cast<double>(bytes) / kMiB / (ms / 1000.0);
  round.chunk_bytes = static_cast<double>(bytes) / static_cast<double>(reads);
  round.flush_ms = median(flushes);
  return round;
}

// One flood through a tmux pane, from the first screen output after the go
// to the screen showing the flood's end.
Result<double> tmux_round(const std::string& agent, const std::string& dir,
                          std::uint64_t bytes) {
  TmuxPane tmux;
  if (auto started = tmux.start(agent, dir); !started) return std::move(started).take_error();
  if (auto go = tmux.write("g"); !go) return std::move(go).take_error();
  auto first = tmux.read_until("FLOOD-END", 120s);
  if (!first) return std::move(first).take_error();
  const double ms = elapsed_ms(*first, Clock::now());
  return static_cast<double>(bytes) / kMiB / (ms / 1000.0);
}

// One flood through a launched terminal to an attached channel.
Result<Round> product_round(RuntimeHost& host, std::uint64_t bytes) {
  auto id = host.launch();
  if (!id) return std::move(id).take_error();
  auto channel = std::make_shared<CountingChannel>();
  auto snapshot = host.attach(*id, channel);
  if (!snapshot) return std::move(snapshot).take_error();
  // "ready\n" may already be in the snapshot.
  if (*snapshot < 6 && !channel->wait_for(6 - *snapshot, 10s)) {
    (void)host.stop(*id);
    return fail("the agent never became ready");
  }
  channel->arm(bytes);
  if (auto go = host.write(*id, "g"); !go) return std::move(go).take_error();
  const bool arrived = channel->wait_for(bytes, 120s);
  auto span = channel->span_ms();
  Round round;
  round.gaps = channel->sequence_gaps();
  round.chunk_bytes = static_cast<double>(bytes) / static_cast<double>(channel->chunks());
  if (auto stopped = host.stop(*id); !stopped) return std::move(stopped).take_error();
  host.forget(*id);
  if (!arrived || !span) return fail("the product's flood did not arrive in time");
  round.mib_per_s = static_cast<double>(bytes) / kMiB / (*span / 1000.0);
  return round;
}

struct Parallel {
  double mib_per_s = 0;  // all terminals' bytes together
  double longest_stall_ms = 0;
  std::vector<double> stalls_ms;  // each terminal's longest pause, longest first
};

// `terminals` launched terminals flood `bytes` each at the same time; the
// aggregate rate from the go to the last byte on any channel, and the
// longest pause in any one terminal's output meanwhile.
Result<Parallel> parallel_round(RuntimeHost& host, int terminals, std::uint64_t bytes) {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<CountingChannel>> channels;
  auto stop_all = [&] {
    for (const auto& id : ids) {
      (void)host.stop(id);
      host.forget(id);
    }
  };
  for (int i = 0; i < terminals; ++i) {
    auto id = host.launch();
    if (!id) {
      stop_all();
      return std::move(id).take_error();
    }
    ids.push_back(*id);
    auto channel = std::make_shared<CountingChannel>();
    auto snapshot = host.attach(*id, channel);
    if (!snapshot || (*snapshot < 6 && !channel->wait_for(6 - *snapshot, 10s))) {
      stop_all();
      return fail("a parallel terminal never became ready");
    }
    channel->arm(bytes);
    channels.push_back(channel);
  }
  const auto start = Clock::now();
  for (const auto& id : ids) {
    if (auto go = host.write(id, "g"); !go) {
      stop_all();
      return std::move(go).take_error();
    }
  }
  Parallel result;
  Clock::time_point end = start;
  for (const auto& channel : channels) {
    if (!channel->wait_for(bytes, 300s)) {
      stop_all();
      return fail("a parallel flood did not arrive in time");
    }
    end = std::max(end, channel->last_arrival());
    result.stalls_ms.push_back(channel->longest_gap_ms());
  }
  std::sort(result.stalls_ms.rbegin(), result.stalls_ms.rend());
  result.longest_stall_ms = result.stalls_ms.front();
  stop_all();
  result.mib_per_s = static_cast<double>(bytes) * terminals / kMiB / (elapsed_ms(start, end) / 1000.0);
  return result;
}

// The same flood through `terminals` bare pseudo-terminals at once, each
// read flushed before the next: the longest pause in any one's output is
// what the machine's scheduler and disk alone impose on that many floods.
Result<Parallel> bare_parallel_round(const std::string& agent, const std::string& dir,
                                     int terminals, std::uint64_t bytes) {
  std::vector<std::unique_ptr<BarePty>> ptys;
  for (int i = 0; i < terminals; ++i) {
    ptys.push_back(std::make_unique<BarePty>());
    if (auto started = ptys.back()->start(agent); !started) return std::move(started).take_error();
    if (auto ready = ptys.back()->read_exactly(6, 10s); !ready) return std::move(ready).take_error();
  }
  std::vector<std::string> errors(static_cast<std::size_t>(terminals));
  std::vector<double> stalls(static_cast<std::size_t>(terminals), 0);
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(terminals));
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < terminals; ++i) {
    readers.emplace_back([&, i] {
      const auto k = static_cast<std::size_t>(i);
      BarePty& pty = *ptys[k];
      const std::string path = dir + "/parallel-" + std::to_string(i) + ".out";
      UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
      if (!file.valid()) {
        errors[k] = "could not open " + path + ": " + last_os_error();
        return;
      }
      if (auto go = pty.write("g"); !go) {
        errors[k] = go.error();
        return;
      }
      char buffer[kReadSize];
      std::uint64_t received = 0;
      Clock::time_point last = Clock::now();
      while (received < bytes) {
        auto n = pty.read_some(buffer, sizeof buffer, 30s);
        if (!n || *n == 0) {
          errors[k] = n ? "a bare parallel flood stalled" : n.error();
          return;
        }
        if (write_all(file.get(), std::string_view(buffer, *n)) != 0 || full_flush(file.get()) != 0) {
          errors[k] = "a bare parallel write failed: " + last_os_error();
          return;
        }
        const auto now = Clock::now();
        if (received != 0) stalls[k] = std::max(stalls[k], elapsed_ms(last, now));
        last = now;
        received += *n;
      }
      ends[k] = last;
      ::unlink(path.c_str());
    });
  }
  for (auto& reader : readers) reader.join();
  for (auto& pty : ptys) pty->stop();
  for (const auto& error : errors) {
    if (!error.empty()) return fail(error);
  }
  Parallel result;
  const auto end = *std::max_element(ends.begin(), ends.end());
  result.mib_per_s = static_cast<double>(bytes) * terminals / kMiB / (elapsed_ms(start, end) / 1000.0);
  result.stalls_ms = stalls;
  std::sort(result.stalls_ms.rbegin(), result.stalls_ms.rend());
  result.longest_stall_ms = result.stalls_ms.front();
  return result;
}

void print_stalls(const char* what, const Parallel& parallel) {
  std::printf("%s, each terminal's longest pause (ms):", what);
  for (double stall : parallel.stalls_ms) std::printf(" %.1f", stall);
  std::printf("\n");
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_output_throughput: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  RuntimeHost host(corvanta_executable(), bench_agent());
  const std::string& agent = host.agent_link();
  const std::string& dir = host.scratch();

  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  if (mib == 0) {
    set_agent_mode("flood", 2 * 1048576);
    auto probe = baseline_round(agent, dir, 2 * 1048576, true);
    if (!probe) return fail_with(probe.error());
    mib = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(probe->mib_per_s * 2.0), 4, 32);
  }
  const std::uint64_t bytes = mib * 1048576;
  set_agent_mode("flood", bytes);
  std::printf("%llu MiB per round, %d rounds\n", static_cast<unsigned long long>(mib), rounds);

  std::vector<double> product, bare, flushed, peer, flush_ms;
  std::vector<double> to_bare, to_flushed, to_peer;  // each round's own ratios
  std::uint64_t gaps = 0;
  for (int i = 0; i < rounds; ++i) {
    // The four run close together, in an order that turns each round, so
    // that the machine's changing load spreads over all of them.
    Round prod, base, each;
    double other = 0;
    for (int step = 0; step < 4; ++step) {
      switch ((step + i) % 4) {
        case 0: {
          auto r = product_round(host, bytes);
          if (!r) return fail_with(r.error());
          prod = *r;
          break;
        }
        case 1: {
          auto r = baseline_round(agent, dir, bytes, false);
          if (!r) return fail_with(r.error());
          base = *r;
          break;
        }
        case 2: {
          auto r = baseline_round(agent, dir, bytes, true);
          if (!r) return fail_with(r.error());
          each = *r;
          break;
        }
        case 3: {
          auto r = tmux_round(agent, dir, bytes);
          if (!r) return fail_with(r.error());
          other = *r;
          break;
        }
      }
    }
    std::printf("round %d: product %.1f MiB/s in chunks of %.0f bytes; bare reader %.1f MiB/s, "
                "flushing every read %.1f MiB/s in reads of %.0f bytes; tmux %.1f MiB/s\n",
                i + 1, prod.mib_per_s, prod.chunk_bytes, base.mib_per_s, each.mib_per_s,
                each.chunk_bytes, other);
    std::fflush(stdout);
    product.push_back(prod.mib_per_s);
    bare.push_back(base.mib_per_s);
    flushed.push_back(each.mib_per_s);
    flush_ms.push_back(each.flush_ms);
    peer.push_back(other);
    to_bare.push_back(prod.mib_per_s / base.mib_per_s);
    to_flushed.push_back(prod.mib_per_s / each.mib_per_s);
    to_peer.push_back(prod.mib_per_s / other);
    gaps += prod.gaps;
  }
  if (gaps != 0) std::printf("warning: %llu sequence gaps seen\n", (unsigned long long)gaps);

  // Eight terminals at once, each flood long enough for checkpoints of its
  // own while the others run.
  constexpr int kParallel = 8;
  const std::uint64_t each_bytes = std::max<std::uint64_t>(bytes / 4, 4 * 1048576);
  set_agent_mode("flood", each_bytes);
  auto parallel = parallel_round(host, kParallel, each_bytes);
  if (!parallel) return fail_with(parallel.error());
  std::printf("%d terminals flooding %.0f MiB each at once: %.1f MiB/s together, longest pause "
              "of one terminal's output %.1f ms (a flush takes %.2f ms, median)\n",
              kParallel, static_cast<double>(each_bytes) / kMiB, parallel->mib_per_s,
              parallel->longest_stall_ms, median(flush_ms));
  print_stalls("product", *parallel);
  auto bare_parallel = bare_parallel_round(agent, dir, kParallel, each_bytes);
  if (!bare_parallel) return fail_with(bare_parallel.error());
  std::printf("%d bare terminals flooding at once, one flush per read: %.1f MiB/s together\n",
              kParallel, bare_parallel->mib_per_s);
  print_stalls("bare terminals", *bare_parallel);

  // A shorter flood once more with 23 finished terminals in the history;
  // it still spans two checkpoints.
  const std::uint64_t crowded_bytes = std::max<std::uint64_t>(bytes / 4, 4 * 1048576);
  set_agent_mode("flood", crowded_bytes);
  host.add_stored_terminals(23);
  auto crowded = product_round(host, crowded_bytes);
  if (!crowded) return fail_with(crowded.error());
  std::printf("product with 23 stored terminals of 1 MiB scrollback in the history: %.1f MiB/s\n",
              crowded->mib_per_s);

  // Each ratio is the median of the rounds' own ratios: the runs of a round
  // were close together, so the machine's drifting load cancels out.
  print_summary("flood throughput, journaled and flushed", "MiB/s", median(product),
                "bare terminal, no flushing", median(bare), median(to_bare), ">= 0.5");
  print_summary("flood throughput against tmux", "MiB/s", median(product), "tmux pane",
                median(peer), median(to_peer), ">= 0.5");
  print_summary("8 terminals flooding at once, aggregate", "MiB/s", parallel->mib_per_s,
                "one terminal alone", median(product), parallel->mib_per_s / median(product),
                ">= 1.0");
  print_summary("longest pause of a terminal's output while 8 flood", "ms",
                parallel->longest_stall_ms, "one flush", median(flush_ms),
                parallel->longest_stall_ms / median(flush_ms),
                "no longer than one flush during another's checkpoint");
  print_summary("longest pause of a terminal's output while 8 flood, against bare terminals",
                "ms", parallel->longest_stall_ms, "8 bare terminals, one flush per read",
                bare_parallel->longest_stall_ms,
                parallel->longest_stall_ms / bare_parallel->longest_stall_ms, "");
  print_summary("flood throughput against a flush per read", "MiB/s", median(product),
                "bare terminal, one flush per read", median(flushed), median(to_flushed), "");
  std::printf("throughput: product %.1f MiB/s; bare %.1f, flushing every read %.1f, tmux %.1f "
              "MiB/s (medians); ratios %.2f, %.2f, %.2f (medians of %d rounds; goals >= 0.5 "
              "against bare and tmux)\n",
              median(product), median(bare), median(flushed), median(peer), median(to_bare),
              median(to_flushed), median(to_peer), rounds);
  return 0;
}
