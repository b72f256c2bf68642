// A scrollback journal as a crash may leave it: recovery either fails with
// a message or replays whole frames, and a recovered journal replays to the
// same scrollback a second time (its torn tail was cut off, nothing else).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/file_write.h"
#include "fuzz_support.h"
#include "terminals/history/scrollback_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view journal(reinterpret_cast<const char*>(data), size);

  static const std::string dir = [] {
    std::string path = fuzz::scratch_dir() + "/journal";
    ::mkdir(path.c_str(), 0700);
    ::mkdir((path + "/terminal-scrollback").c_str(), 0700);
    return path;
  }();
  const std::string terminal_id = "terminal-1";
  auto path = journal_path(dir, terminal_id);
  fuzz::require(path.ok(), "the journal has a path");
  WriteFailure failure;
  fuzz::require(write_file_atomically(*path, journal, &failure), "the fixture file is written");

  TerminalRecord record;
  record.id = terminal_id;
  const std::map<std::string, TerminalRecord> registry{{terminal_id, record}};

  // Scrollback committed before the journal was started, up to sequence 2.
  std::map<std::string, StoredOutput> store;
  store[terminal_id] = StoredOutput{std::string("committed\r\n"), 2, nullptr};
  if (!recover_journals(dir, registry, store)) return 0;

  std::map<std::string, StoredOutput> replayed;
  replayed[terminal_id] = StoredOutput{std::string("committed\r\n"), 2, nullptr};
  fuzz::require(recover_journals(dir, registry, replayed).ok(), "a recovered journal recovers again");
  fuzz::require(replayed[terminal_id].bytes == store[terminal_id].bytes &&
                    replayed[terminal_id].sequence == store[terminal_id].sequence,
                "a recovered journal replays to the same scrollback");
  return 0;
}
