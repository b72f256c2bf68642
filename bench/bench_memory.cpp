// Resident memory with the most live terminals allowed, each holding a full
// 1 MiB of scrollback, against the same process before launching plus the
// scrollback bytes themselves.
//
// bench_memory
#include <malloc.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "terminals/history/output_ring.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/launch.h"

using namespace corvanta;
using namespace corvanta::bench;
using namespace std::chrono_literals;

namespace {

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_memory: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main() {
  // A quarter more than the ring keeps, so that every ring has wrapped.
  constexpr std::uint64_t kFloodBytes = kScrollbackLimit + kScrollbackLimit / 4;
  constexpr double kMiB = 1048576.0;
  const std::size_t terminals = kLiveSessionLimit;

  RuntimeHost host(corvanta_executable(), bench_agent());
  set_agent_mode("flood", kFloodBytes);
  auto before = resident_mib();
  if (!before) return fail_with(before.error());

  std::vector<std::string> ids;
  std::vector<std::shared_ptr<CountingChannel>> channels;
  for (std::size_t i = 0; i < terminals; ++i) {
    auto id = host.launch();
    if (!id) return fail_with(id.error());
    auto channel = std::make_shared<CountingChannel>();
    auto snapshot = host.attach(*id, channel);
    if (!snapshot) return fail_with(snapshot.error());
    if (*snapshot < 6 && !channel->wait_for(6 - *snapshot, 10s)) {
      return fail_with("an agent never became ready");
    }
    channel->arm(kFloodBytes);
    ids.push_back(*id);
    channels.push_back(channel);
  }
  const auto flood_start = Clock::now();
  for (const auto& id : ids) {
    if (auto go = host.write(id, "g"); !go) return fail_with(go.error());
  }
  for (auto& channel : channels) {
    if (!channel->wait_for(kFloodBytes, 180s)) return fail_with("a flood did not arrive in time");
  }
  const double flood_s = elapsed_ms(flood_start, Clock::now()) / 1000.0;

  double scrollback = 0;
  for (const auto& id : ids) {
    auto session = host.session(id);
    if (!session) return fail_with("a terminal stopped early");
    scrollback += static_cast<double>(session->output.size()) / kMiB;
  }
  auto after = resident_mib();
  if (!after) return fail_with(after.error());
  // What the allocator holds but no longer uses, told apart from live data.
  malloc_trim(0);
  auto trimmed = resident_mib();
  if (!trimmed) return fail_with(trimmed.error());
  // A scrollback checkpoint (what any journal reaching 2 MiB sets off)
  // encodes every terminal's scrollback at once.
  if (auto saved = save_history(host.runtime()); !saved) return fail_with(saved.error());
  auto checkpointed = resident_mib();
  if (!checkpointed) return fail_with(checkpointed.error());
  auto peak = peak_resident_mib();
  if (!peak) return fail_with(peak.error());
  host.stop_all();

  const double baseline = *before + scrollback;
  std::printf("%zu terminals flooded with %.2f MiB each in %.1f s, %.1f MiB of scrollback held\n",
              terminals, static_cast<double>(kFloodBytes) / kMiB, flood_s, scrollback);
  std::printf("resident before launching %.1f MiB, with the terminals %.1f MiB, after "
              "malloc_trim %.1f MiB\n",
              *before, *after, *trimmed);
  std::printf("after one scrollback checkpoint %.1f MiB, peak %.1f MiB\n", *checkpointed, *peak);
  std::printf("memory: product %.1f MiB, baseline %.1f MiB (%.1f MiB before + %.1f MiB "
              "scrollback), ratio %.2f (product/baseline), overhead %.1f MiB\n",
              *after, baseline, *before, scrollback, *after / baseline, *after - baseline);
  print_summary("resident memory, live terminals", "MiB", *after,
                "memory before launching plus the scrollback held", baseline, *after / baseline,
                "<= 1.2");
  return 0;
}
