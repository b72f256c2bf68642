// Output throughput: a flooding agent's bytes reaching an attached channel,
// against a bare pseudo-terminal reader that appends every 8 KiB chunk to a
// file and flushes it to stable storage before reading on (the durability
// the product promises for every chunk).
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

#include "bench_support.h"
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
  std::uint64_t gaps = 0;
};

// One flood through the bare terminal; MiB/s from the first byte read to
// the flush of the chunk holding the last one.
Result<Round> baseline_round(const std::string& agent, const std::string& dir,
                              std::uint64_t bytes) {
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
  while (received < bytes) {
    auto n = pty.read_some(buffer, sizeof buffer, 30s);
    if (!n) return std::move(n).take_error();
    if (*n == 0) return fail("the bare terminal's flood stalled");
    if (received == 0) first = Clock::now();
    if (int err = write_all(file.get(), std::string_view(buffer, *n)); err != 0) {
      return fail("baseline write failed: " + os_error_text(err));
    }
    if (int err = full_flush(file.get()); err != 0) {
      return fail("baseline flush failed: " + os_error_text(err));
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
  return round;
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

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_output_throughput: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  RuntimeHost host(CORVANTA_EXECUTABLE, BENCH_AGENT);

  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  if (mib == 0) {
    set_agent_mode("flood", 2 * 1048576);
    auto probe = baseline_round(host.agent_link(), host.scratch(), 2 * 1048576);
    if (!probe) return fail_with(probe.error());
    mib = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(probe->mib_per_s * 2.0), 4, 32);
  }
  const std::uint64_t bytes = mib * 1048576;
  set_agent_mode("flood", bytes);
  std::printf("%llu MiB per round, %d rounds\n", static_cast<unsigned long long>(mib), rounds);

  std::vector<double> product;
  std::vector<double> baseline;
  std::vector<double> paired;
  std::uint64_t gaps = 0;
  // Alternating the two, and which goes first, spreads the machine's
  // changing load over both.
  for (int i = 0; i < rounds; ++i) {
    Result<Round> base = Round{};
    Result<Round> prod = Round{};
    if (i % 2 == 0) {
      base = baseline_round(host.agent_link(), host.scratch(), bytes);
      if (base) prod = product_round(host, bytes);
    } else {
      prod = product_round(host, bytes);
      if (prod) base = baseline_round(host.agent_link(), host.scratch(), bytes);
    }
    if (!base) return fail_with(base.error());
    if (!prod) return fail_with(prod.error());
    std::printf("round %d: product %.1f MiB/s in chunks of %.0f bytes, baseline %.1f MiB/s in "
                "reads of %.0f bytes\n",
                i + 1, prod->mib_per_s, prod->chunk_bytes, base->mib_per_s, base->chunk_bytes);
    std::fflush(stdout);
    product.push_back(prod->mib_per_s);
    baseline.push_back(base->mib_per_s);
    paired.push_back(prod->mib_per_s / base->mib_per_s);
    gaps += prod->gaps;
  }
  if (gaps != 0) std::printf("warning: %llu sequence gaps seen\n", (unsigned long long)gaps);

  // A shorter flood once more with 23 finished terminals in the history;
  // it still spans two checkpoints.
  const std::uint64_t crowded_bytes = std::max<std::uint64_t>(bytes / 4, 4 * 1048576);
  set_agent_mode("flood", crowded_bytes);
  host.add_stored_terminals(23);
  auto crowded = product_round(host, crowded_bytes);
  if (!crowded) return fail_with(crowded.error());
  std::printf("product with 23 stored terminals of 1 MiB scrollback in the history: %.1f MiB/s\n",
              crowded->mib_per_s);

  // The ratio is the median of each round's own ratio: the two halves of a
  // round ran close together, so the machine's drifting load cancels out.
  std::printf("throughput: product %.1f MiB/s, baseline %.1f MiB/s (medians), ratio %.2f "
              "(median of %d paired rounds; target >= 0.90)\n",
              median(product), median(baseline), median(paired), rounds);
  return 0;
}
