// A history save (the output reader's checkpoint and every record change)
// against writing and flushing the same bytes the way the save does: a
// temporary sibling, a full flush and a rename.
//
// bench_history_save
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/file_write.h"
#include "terminals/runtime/history_store.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_history_save: %s\n", message.c_str());
  return 1;
}

// Both times are medians over the rounds of one measure() call. The size is that of the history
// file as last read back, so it describes the final round.
struct Timings {
  double product_ms;
  double baseline_ms;
  std::size_t bytes;
};

// Each round saves first and then reads the result back, so the baseline writes exactly the bytes
// that this save produced. The read sits between the two timed spans and counts towards neither.
// The first failure ends the whole measurement, and no partial medians are returned.
Result<Timings> measure(RuntimeHost& host, int rounds) {
  std::vector<double> product;
  std::vector<double> baseline;
  std::string bytes;
  const std::string copy = host.scratch() + "/baseline.json";
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (auto saved = save_history(host.runtime()); !saved) return std::move(saved).take_error();
    product.push_back(elapsed_ms(start, Clock::now()));

    if (corvanta::read_file(host.runtime().history_path, &bytes) != 0) {
      return fail("could not read the saved history back");
    }
    start = Clock::now();
    if (!write_file_atomically(copy, bytes, nullptr)) return fail("the baseline write failed");
    baseline.push_back(elapsed_ms(start, Clock::now()));
  }
  return Timings{median(product), median(baseline), bytes.size()};
}

}  // namespace

int main() {
  constexpr int kRounds = 15;
  RuntimeHost host(corvanta_executable(), bench_agent());

  host.add_stored_terminals(1);
  auto one = measure(host, kRounds);
  if (!one) return fail_with(one.error());
  std::printf("1 terminal of 1 MiB (%.1f MiB file): save median %.2f ms, write+flush %.2f ms\n",
              static_cast<double>(one->bytes) / 1048576.0, one->product_ms, one->baseline_ms);

  // These join the terminal stored above in the same host, so 1 + 23 gives the 24 that the output
  // reports.
  host.add_stored_terminals(23);
  auto full = measure(host, kRounds);
  if (!full) return fail_with(full.error());
  std::printf("24 terminals of 1 MiB (%.1f MiB file): save median %.2f ms, write+flush %.2f ms\n",
              static_cast<double>(full->bytes) / 1048576.0, full->product_ms, full->baseline_ms);

  std::printf("history save: product %.2f ms, baseline %.2f ms, ratio %.2f (baseline/product, "
              "24 terminals, median of %d)\n",
              full->product_ms, full->baseline_ms, full->baseline_ms / full->product_ms, kRounds);
  // The ratio is baseline over product, so higher is better for the save: a 9 ms baseline against
  // a 10 ms save gives 0.9, which just meets the goal.
  print_summary("history save, 24 x 1 MiB", "ms", full->product_ms,
                "write and flush of the same bytes", full->baseline_ms,
                full->baseline_ms / full->product_ms, ">= 0.9 (baseline/product)");
  return 0;
}
