// Keystroke-to-echo latency: one byte written with terminal_write to an
// echoing agent until its echo reaches an attached channel, against the
// same byte written to a bare pseudo-terminal and its echo read back.
//
// bench_keystroke_latency [keystrokes]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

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

Result<double> baseline_keystroke(BarePty& pty) {
  const auto start = Clock::now();
  if (auto written = pty.write("x"); !written) return std::move(written).take_error();
  if (auto echoed = pty.read_exactly(1, 5s); !echoed) return std::move(echoed).take_error();
  return elapsed_ms(start, Clock::now());
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_keystroke_latency: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::atoi(argv[1]) : 500;
  constexpr int kWarmUp = 20;
  RuntimeHost host(CORVANTA_EXECUTABLE, BENCH_AGENT);
  set_agent_mode("echo");

  auto id = host.launch();
  if (!id) return fail_with(id.error());
  auto channel = std::make_shared<CountingChannel>();
  auto snapshot = host.attach(*id, channel);
  if (!snapshot) return fail_with(snapshot.error());
  if (*snapshot < 6 && !channel->wait_for(6 - *snapshot, 10s)) {
    return fail_with("the agent never became ready");
  }

  BarePty pty;
  if (auto started = pty.start(host.agent_link()); !started) return fail_with(started.error());
  if (auto ready = pty.read_exactly(6, 10s); !ready) return fail_with(ready.error());

  std::vector<double> product;
  std::vector<double> baseline;
  // Alternating keystrokes expose both to the same load.
  for (int i = 0; i < kWarmUp + keystrokes; ++i) {
    auto prod = product_keystroke(host, *id, *channel);
    if (!prod) return fail_with(prod.error());
    auto base = baseline_keystroke(pty);
    if (!base) return fail_with(base.error());
    if (i < kWarmUp) continue;
    product.push_back(*prod);
    baseline.push_back(*base);
  }
  pty.stop();
  if (auto stopped = host.stop(*id); !stopped) return fail_with(stopped.error());

  const double pm = median(product), pp = percentile(product, 99);
  const double bm = median(baseline), bp = percentile(baseline, 99);
  std::printf("product echo: median %.3f ms, p99 %.3f ms, max %.3f ms\n", pm, pp,
              percentile(product, 100));
  std::printf("baseline echo: median %.3f ms, p99 %.3f ms, max %.3f ms\n", bm, bp,
              percentile(baseline, 100));
  std::printf("keystroke: product median %.3f ms p99 %.3f ms, baseline median %.3f ms p99 %.3f ms, "
              "ratio %.3f (baseline/product medians, %d keystrokes)\n",
              pm, pp, bm, bp, bm / pm, keystrokes);
  return 0;
}
