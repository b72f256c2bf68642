// Start-up's history load: terminals.json with 24 terminals of 1 MiB of
// scrollback and a 2 MiB journal beside each (what a crash in a flood
// leaves), parsed, decoded and replayed, against reading the same bytes
// from the same files. Rounds alternate between the two.
//
// bench_startup [rounds]
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/file_write.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/history_store.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kTerminals = 24;
constexpr std::size_t kJournalBytes = 2 * 1048576;
constexpr std::size_t kChunk = 8192;  // one read's worth, as the pump frames it

int fail_with(const std::string& message) {
  std::fprintf(stderr, "bench_startup: %s\n", message.c_str());
  return 1;
}

// Every file start-up reads: the history and the journals.
std::vector<std::string> history_files(const RuntimeState& runtime) {
  std::vector<std::string> files{runtime.history_path};
  if (DIR* dir = ::opendir(runtime.scrollback_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") files.push_back(runtime.scrollback_dir + "/" + name);
    }
    ::closedir(dir);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  RuntimeHost host(corvanta_executable(), bench_agent());
  RuntimeState& runtime = host.runtime();
  host.add_stored_terminals(kTerminals);
  if (auto saved = save_history(runtime); !saved) return fail_with(saved.error());

  // Output flushed after that save: frames numbered on from the stored
  // sequence, in bursts as the recorder writes them.
  std::vector<std::string> ids;
  {
    auto registry = runtime.registry.lock();
    for (const auto& [id, record] : *registry) ids.push_back(id);
  }
  const std::string chunk(kChunk, 'y');
  for (const auto& id : ids) {
    JournalWriter writer(runtime.data_dir, id);
    std::uint64_t sequence = 1001;
    for (std::size_t written = 0; written < kJournalBytes; written += 128 * kChunk) {
      std::vector<std::string_view> burst(128, chunk);
      if (auto appended = writer.append(burst, sequence); !appended) {
        return fail_with(appended.error());
      }
      sequence += burst.size();
    }
  }

  const auto files = history_files(runtime);
  std::vector<double> product, baseline;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int step = 0; step < 2; ++step) {
      const auto start = Clock::now();
      if ((step + i) % 2 == 0) {
        auto loaded = load_history(runtime.data_dir);
        if (!loaded) return fail_with(loaded.error());
        if (loaded->registry.size() != static_cast<std::size_t>(kTerminals)) {
          return fail_with("the history lost terminals");
        }
        product.push_back(elapsed_ms(start, Clock::now()));
      } else {
        bytes = 0;
        for (const auto& file : files) {
          std::string contents;
          if (int err = read_file(file, &contents); err != 0) return fail_with("could not read " + file);
          bytes += contents.size();
        }
        baseline.push_back(elapsed_ms(start, Clock::now()));
      }
    }
  }
  const double p = median(product);
  const double b = median(baseline);
  std::printf("start-up history load: %d terminals, %zu files, %.1f MiB in all\n", kTerminals,
              files.size(), static_cast<double>(bytes) / 1048576.0);
  std::printf("start-up: product %.2f ms, reading the same bytes %.2f ms, ratio %.2f "
              "(product/baseline, medians of %d rounds)\n",
              p, b, p / b, rounds);
  print_summary("start-up, 24 x 1 MiB history and 24 journals of 2 MiB", "ms", p,
                "reading the same bytes", b, p / b, "<= 2");
  return 0;
}
