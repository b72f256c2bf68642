// Keystroke-to-echo latency: one byte written with terminal_write to an
// echoing agent until its echo reaches an attached channel, against the
// same byte written to a bare pseudo-terminal whose reader flushes each echo
// to a file before it counts as shown (the durability the product promises,
// so what is left is the product's own cost). The same keystrokes through a
// bare pseudo-terminal without a flush and through a tmux pane are shown
// beside them.
//
// bench_keystroke_latency [keystrokes]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "bench_tmux.h"
#include "common/file_write.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

using namespace corvanta;
using namespace corvanta::bench;
using namespace std::chrono_literals;

namespace {

Result<double> product_keystroke(RuntimeHost& host, const std::string& id,
                                 CountingChannel& channel) {
  channel.arm(1);
  const auto start = Clock::now();
  if (auto written = host.write(id, "x"); !written) return std::move(written).take_error();
  if (!channel.wait_for(1, 5s)) return fail("the product's echo never arrived");
  return elapsed_ms(start, channel.last_arrival());
}

// `journal` open: the echo is appended as a frame (12 bytes of header and
// the byte) and flushed the way the product flushes its journal.
Result<double> bare_keystroke(BarePty& pty, int journal) {
  const auto start = Clock::now();
  if (auto written = pty.write("x"); !written) return std::move(written).take_error();
  if (auto echoed = pty.read_exactly(1, 5s); !echoed) return std::move(echoed).take_error();
  if (journal >= 0) {
    if (int err = write_all(journal, std::string_view("sequence....x", 13)); err != 0) {
      return fail("baseline write failed: " + os_error_text(err));
    }
    if (int err = data_flush(journal); err != 0) {
      return fail("baseline flush failed: " + os_error_text(err));
    }
  }
  return elapsed_ms(start, Clock::now());
}

Result<double> tmux_keystroke(TmuxPane& tmux) {
  const auto start = Clock::now();
  if (auto written = tmux.write("x"); !written) return std::move(written).take_error();
  auto shown = tmux.read_until("x", 5s);
  if (!shown) return std::move(shown).take_error();
  return elapsed_ms(start, Clock::now());
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_keystroke_latency: %s\n", message.c_str());
  return 1;
}

struct Series {
  std::vector<double> ms;
  void print(const char* name) const {
    std::printf("%-34s median %.3f ms, p99 %.3f ms, max %.3f ms\n", name, median(ms),
                percentile(ms, 99), percentile(ms, 100));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::atoi(argv[1]) : 500;
  constexpr int kWarmUp = 20;
  RuntimeHost host(corvanta_executable(), bench_agent());
  set_agent_mode("echo");

  auto id = host.launch();
  if (!id) return fail_with(id.error());
  auto channel = std::make_shared<CountingChannel>();
  auto snapshot = host.attach(*id, channel);
  if (!snapshot) return fail_with(snapshot.error());
  if (*snapshot < 6 && !channel->wait_for(6 - *snapshot, 10s)) {
    return fail_with("the agent never became ready");
  }

  BarePty flushed_pty;
  BarePty bare_pty;
  for (BarePty* pty : {&flushed_pty, &bare_pty}) {
    if (auto started = pty->start(host.agent_link()); !started) return fail_with(started.error());
    if (auto ready = pty->read_exactly(6, 10s); !ready) return fail_with(ready.error());
  }
  const std::string journal_path = host.scratch() + "/baseline.journal";
  UniqueFd journal(
      ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!journal.valid()) return fail_with("could not open " + journal_path);
  TmuxPane tmux;
  if (auto started = tmux.start(host.agent_link(), host.scratch()); !started) {
    return fail_with(started.error());
  }

  Series product, flushed, bare, peer;
  // Interleaved keystrokes expose all four to the same load.
  for (int i = 0; i < kWarmUp + keystrokes; ++i) {
    auto prod = product_keystroke(host, *id, *channel);
    if (!prod) return fail_with(prod.error());
    auto base = bare_keystroke(flushed_pty, journal.get());
    if (!base) return fail_with(base.error());
    auto floor = bare_keystroke(bare_pty, -1);
    if (!floor) return fail_with(floor.error());
    auto other = tmux_keystroke(tmux);
    if (!other) return fail_with(other.error());
    if (i < kWarmUp) continue;
    product.ms.push_back(*prod);
    flushed.ms.push_back(*base);
    bare.ms.push_back(*floor);
    peer.ms.push_back(*other);
  }
  tmux.stop();
  flushed_pty.stop();
  bare_pty.stop();
  if (auto stopped = host.stop(*id); !stopped) return fail_with(stopped.error());

  product.print("product echo:");
  flushed.print("bare terminal, one flush per echo:");
  bare.print("bare terminal, no flush:");
  peer.print("tmux pane:");
  const double pm = median(product.ms), pp = percentile(product.ms, 99);
  const double bm = median(flushed.ms), bp = percentile(flushed.ms, 99);
  print_summary("keystroke echo p50", "ms", pm, "bare terminal, one flush per echo", bm, pm / bm,
                "<= 1.2x + 0.3 ms");
  print_summary("keystroke echo p99", "ms", pp, "bare terminal, one flush per echo", bp, pp / bp,
                "<= 1.2x + 0.3 ms");
  print_summary("keystroke echo p50 against tmux", "ms", pm, "tmux pane", median(peer.ms),
                pm / median(peer.ms), "");
  std::printf("keystroke: product median %.3f ms p99 %.3f ms, flushing baseline median %.3f ms "
              "p99 %.3f ms, ratio %.3f (product/baseline medians, %d keystrokes; goal <= 1.2 "
              "with 0.3 ms of slack)\n",
              pm, pp, bm, bp, pm / bm, keystrokes);
  return 0;
}
