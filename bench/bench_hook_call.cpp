// One asynchronous hook call: the hook bridge started as Claude Code starts
// it, from its start to its exit with the event accepted (202), against curl
// posting the same envelope to the same receiver. Rounds alternate between
// the two so that both see the same load.
//
// bench_hook_call [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_hook_host.h"
#include "terminals/watchdog/supervisor_link.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// Runs one child and checks that exactly one more event was accepted.
Result<double> accepted_call(HookReceiverHost& host, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& input) {
  const std::uint64_t before = host.accepted();
  auto ms = run_child_ms(argv, env, input);
  if (!ms) return ms;
  if (host.accepted() != before + 1) return fail(argv[0] + " did not get its event accepted");
  return ms;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_hook_call: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  constexpr int kWarmUp = 10;
  HookReceiverHost host;
  if (auto started = host.start(); !started) return fail_with(started.error());
  const auto env = host.hook_environment();
  const auto hook = async_hook_command(helper_beside(corvanta_executable()));
  auto payload = host.write_payload(prompt_payload(), "payload.json");
  if (!payload) return fail_with(payload.error());

  std::vector<double> bridge;
  std::vector<double> curl;
  for (int i = 0; i < kWarmUp + rounds; ++i) {
    auto product = accepted_call(host, hook, env, *payload);
    if (!product) return fail_with(product.error());
    // A fresh event ID each time: the receiver refuses a repeated one.
    auto envelope = host.write_envelope(prompt_payload(), "envelope.json");
    if (!envelope) return fail_with(envelope.error());
    auto base = accepted_call(host, host.curl_command(*envelope), env, "/dev/null");
    if (!base) return fail_with(base.error());
    if (i < kWarmUp) continue;
    bridge.push_back(*product);
    curl.push_back(*base);
  }

  const double pm = median(bridge), bm = median(curl);
  std::printf("hook bridge, start to exit: median %.2f ms, p90 %.2f ms, max %.2f ms\n", pm,
              percentile(bridge, 90), percentile(bridge, 100));
  std::printf("curl posting the same envelope: median %.2f ms, p90 %.2f ms, max %.2f ms\n", bm,
              percentile(curl, 90), percentile(curl, 100));
  std::printf("hook call: product median %.2f ms, baseline median %.2f ms, ratio %.3f "
              "(baseline/product medians, %d rounds)\n",
              pm, bm, bm / pm, rounds);
  print_summary("hook call", "ms", pm, "curl posting the same envelope", bm, pm / bm, "");
  return 0;
}
