// Receiver throughput: many asynchronous hook calls at once (hook bridges
// started as Claude Code starts them, a fixed number in flight), reported
// as accepted events per second, with curl posting the same envelopes at the
// same concurrency beside it. Meanwhile terminal_provider_events, a command
// that reads the tables the receiver writes, is timed against the same
// command on an idle receiver.
//
// bench_hook_throughput [calls] [in flight]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "bench_hook_host.h"
#include "terminals/watchdog/supervisor_link.h"
#include "terminals/questions/question_commands.h"

using namespace corvanta;
using namespace corvanta::bench;
using namespace std::chrono_literals;

namespace {

/// The argv of the `i`th call.
using CallCommand = std::function<std::vector<std::string>(int i)>;

// Runs `calls` children, `in_flight` at a time; the elapsed milliseconds.
Result<double> run_concurrently(HookReceiverHost& host, const CallCommand& command, int calls,
                                int in_flight, const std::vector<std::string>& env,
                                const std::string& input) {
  const std::uint64_t before = host.accepted();
  const auto start = Clock::now();
  std::deque<pid_t> running;
  int started = 0;
  while (started < calls || !running.empty()) {
    while (started < calls && static_cast<int>(running.size()) < in_flight) {
      auto pid = spawn_child(command(started), env, input);
      if (!pid) return std::move(pid).take_error();
      running.push_back(*pid);
      ++started;
    }
    // The oldest is the likeliest to be done; waiting in order keeps the
    // count in flight close enough to the target.
    if (auto reaped = reap_child(running.front()); !reaped) return std::move(reaped).take_error();
    running.pop_front();
  }
  const double ms = elapsed_ms(start, Clock::now());
  const std::uint64_t accepted = host.accepted() - before;
  if (accepted != static_cast<std::uint64_t>(calls)) {
    return fail(std::to_string(calls - static_cast<int>(accepted)) + " of " +
                std::to_string(calls) + " events were not accepted");
  }
  return ms;
}

Result<double> list_events_ms(HookReceiverHost& host) {
  const auto start = Clock::now();
  auto events = terminal_provider_events(host.runtime(), host.questions(), "workspace-1");
  if (!events) return std::move(events).take_error();
  return elapsed_ms(start, Clock::now());
}

// Times the command back to back (with a short pause) until `stop` is set.
void time_commands(HookReceiverHost& host, const std::atomic<bool>& stop,
                   std::vector<double>& latencies, std::string& error) {
  while (!stop.load()) {
    auto ms = list_events_ms(host);
    if (!ms) {
      error = ms.error();
      return;
    }
    latencies.push_back(*ms);
    std::this_thread::sleep_for(2ms);
  }
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_hook_throughput: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 320;
  const int in_flight = argc > 2 ? std::atoi(argv[2]) : 32;
  HookReceiverHost host;
  if (auto started = host.start(); !started) return fail_with(started.error());
  const auto env = host.hook_environment();
  auto payload = host.write_payload(prompt_payload(), "payload.json");
  if (!payload) return fail_with(payload.error());
  const auto hook = async_hook_command(helper_beside(corvanta_executable()));
  const CallCommand bridge_call = [&](int) { return hook; };

  // Fills the event log to its bound, so that the idle and the busy listing
  // return the same number of events.
  if (auto warm = run_concurrently(host, bridge_call, 160, in_flight, env, *payload); !warm) {
    return fail_with(warm.error());
  }

  std::vector<double> idle;
  for (int i = 0; i < 200; ++i) {
    auto ms = list_events_ms(host);
    if (!ms) return fail_with(ms.error());
    idle.push_back(*ms);
    std::this_thread::sleep_for(2ms);
  }

  std::atomic<bool> stop{false};
  std::vector<double> busy;
  std::string busy_error;
  std::thread timer(time_commands, std::ref(host), std::cref(stop), std::ref(busy),
                    std::ref(busy_error));
  auto bridge_ms = run_concurrently(host, bridge_call, calls, in_flight, env, *payload);
  stop = true;
  timer.join();
  if (!bridge_ms) return fail_with(bridge_ms.error());
  if (!busy_error.empty()) return fail_with(busy_error);

  // Each curl needs an envelope with an ID of its own.
  std::vector<std::string> envelopes;
  for (int i = 0; i < calls; ++i) {
    auto path = host.write_envelope(prompt_payload(), "envelope-" + std::to_string(i) + ".json");
    if (!path) return fail_with(path.error());
    envelopes.push_back(*path);
  }
  const CallCommand curl_call = [&](int i) { return host.curl_command(envelopes[i]); };
  auto curl_ms = run_concurrently(host, curl_call, calls, in_flight, env, "/dev/null");
  if (!curl_ms) return fail_with(curl_ms.error());

  const double bridge_rate = calls / (*bridge_ms / 1000.0);
  const double curl_rate = calls / (*curl_ms / 1000.0);
  std::printf("hook bridge, %d calls with %d in flight: %.0f events/s (%.0f ms)\n", calls,
              in_flight, bridge_rate, *bridge_ms);
  std::printf("curl, the same envelopes and concurrency: %.0f events/s (%.0f ms), "
              "bridge/curl %.3f\n",
              curl_rate, *curl_ms, bridge_rate / curl_rate);
  const double im = median(idle), bm = median(busy);
  std::printf("terminal_provider_events idle: median %.3f ms, p99 %.3f ms (%zu calls)\n", im,
              percentile(idle, 99), idle.size());
  std::printf("terminal_provider_events under load: median %.3f ms, p99 %.3f ms (%zu calls)\n", bm,
              percentile(busy, 99), busy.size());
  std::printf("receiver under load: %.0f events/s; terminal_provider_events median busy %.3f ms, "
              "idle %.3f ms, ratio %.3f (idle/busy medians, %d in flight)\n",
              bridge_rate, bm, im, im / bm, in_flight);
  print_summary("hook events", "events/s", bridge_rate, "curl, same envelopes", curl_rate,
                bridge_rate / curl_rate, "");
  print_summary("terminal_provider_events under load", "ms", bm, "the same call idle", im,
                bm / im, "");
  return 0;
}
