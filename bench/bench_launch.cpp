// Launch time: launch_terminal from a record to "running", against a bare
// forkpty + exec of the same agent until its first output byte.
//
// bench_launch [launches]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

using namespace corvanta;
using namespace corvanta::bench;
using namespace std::chrono_literals;

namespace {

Result<double> baseline_launch(const std::string& agent) {
  const auto start = Clock::now();
  BarePty pty;
  if (auto started = pty.start(agent); !started) return std::move(started).take_error();
  if (auto first = pty.read_exactly(1, 10s); !first) return std::move(first).take_error();
  const double ms = elapsed_ms(start, Clock::now());
  pty.stop();
  return ms;
}

struct ProductLaunch {
  double running_ms = 0;       // launch_terminal's own duration
  double first_output_ms = 0;  // until the agent's first byte reached a channel
};

Result<ProductLaunch> product_launch(RuntimeHost& host) {
  const auto start = Clock::now();
  auto id = host.launch();
  if (!id) return std::move(id).take_error();
  ProductLaunch launch;
  launch.running_ms = elapsed_ms(start, Clock::now());
  auto channel = std::make_shared<CountingChannel>();
  auto snapshot = host.attach(*id, channel);
  if (!snapshot) return std::move(snapshot).take_error();
  bool arrived = *snapshot > 0 || channel->wait_for(1, 10s);
  launch.first_output_ms =
      elapsed_ms(start, *snapshot > 0 ? Clock::now() : channel->last_arrival());
  if (auto stopped = host.stop(*id); !stopped) return std::move(stopped).take_error();
  host.forget(*id);
  if (!arrived) return fail("the agent's first output never arrived");
  return launch;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_launch: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::atoi(argv[1]) : 20;
  RuntimeHost host(corvanta_executable(), bench_agent());
  set_agent_mode("echo");

  // One of each first, unmeasured, so that both start with warm caches.
  if (auto warm = baseline_launch(host.agent_link()); !warm) return fail_with(warm.error());
  if (auto warm = product_launch(host); !warm) return fail_with(warm.error());

  std::vector<double> running;
  std::vector<double> first_output;
  std::vector<double> baseline;
  for (int i = 0; i < launches; ++i) {
    auto base = baseline_launch(host.agent_link());
    if (!base) return fail_with(base.error());
    auto prod = product_launch(host);
    if (!prod) return fail_with(prod.error());
    baseline.push_back(*base);
    running.push_back(prod->running_ms);
    first_output.push_back(prod->first_output_ms);
  }

  // A few more with a history as a long-time user has it, and as larger
  // ones grow: every record change on the way to running rewrites it whole,
  // so the time grows with the history (its format is fixed).
  struct CurvePoint {
    int terminals;  // in the history, the launched one included
    double running_ms;
  };
  std::vector<CurvePoint> curve;
  int stored = 0;
  for (int terminals : {24, 100, 500}) {
    host.add_stored_terminals(terminals - 1 - stored);
    stored = terminals - 1;
    std::vector<double> crowded;
    for (int i = 0; i < 2; ++i) {
      auto prod = product_launch(host);
      if (!prod) return fail_with(prod.error());
      crowded.push_back(prod->running_ms);
    }
    curve.push_back({terminals, median(crowded)});
    std::printf("product launch to running with %d terminals in the history (%d stored with 1 MiB "
                "of scrollback each): median %.2f ms\n",
                terminals, stored, curve.back().running_ms);
    std::fflush(stdout);
  }

  std::printf("product launch to running: median %.2f ms, p90 %.2f ms\n", median(running),
              percentile(running, 90));
  std::printf("product launch to the agent's first output on a channel: median %.2f ms\n",
              median(first_output));
  std::printf("baseline forkpty + exec to first output: median %.2f ms, p90 %.2f ms\n",
              median(baseline), percentile(baseline, 90));
  const double p = median(running);
  const double b = median(baseline);
  std::printf("launch: product %.2f ms, baseline %.2f ms, ratio %.3f (baseline/product, %d launches)\n",
              p, b, b / p, launches);
  print_summary("launch to running", "ms", p, "bare forkpty + exec to first output", b, p - b,
                "<= 10 ms over (the ratio is the difference in ms)");
  for (const auto& point : curve) {
    print_summary("launch to running, " + std::to_string(point.terminals) +
                      " terminals of 1 MiB in the history",
                  "ms", point.running_ms, "launch with an empty history", p, point.running_ms / p,
                  "");
  }
  return 0;
}
