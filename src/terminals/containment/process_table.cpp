/*
 * Reads process entries from /proc. read_process_table walks the numeric directory names and calls
 * read_process_entry for each, which parses that process's stat line and, for an apparent zombie,
 * also looks at its threads. Processes may end between these steps, so a failed read means a
 * skipped or absent entry, not an error.
 */
#include "terminals/containment/process_table.h"

#include <dirent.h>

#include <charconv>
#include <string>
#include <string_view>

#include "common/file_write.h"

namespace corvanta {
namespace {

bool ended(std::string_view state) { return state == "Z" || state == "X"; }

// A process whose main thread called pthread_exit shows as a zombie while
// its other threads still run.
bool any_thread_running(pid_t pid) {
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(tasks_path.c_str());
  if (tasks == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(tasks);
    if (entry == nullptr) break;
    // Skips "." and "..", leaving the numeric thread IDs.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string stat;
    if (read_file(tasks_path + "/" + entry->d_name + "/stat", &stat) != 0) continue;
    auto close = stat.rfind(')');
    // The state letter sits two places after the last ')': in "7 (a) b) S 1" the search from the
    // end passes over the ')' inside the name and finds S.
    found = close != std::string::npos && close + 2 < stat.size() &&
            !ended(std::string_view(stat).substr(close + 2, 1));
  }
  ::closedir(tasks);
  return found;
}

template <typename T>
bool parse_number(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be a number in range: "12" passes, while "12a", an empty text or an
  // overflowing value fails.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Fields after the last ')' of the command name: 3 state, 4 parent, 5 group,
// 6 session, ..., 22 start time.
bool parse_stat(std::string_view stat, ProcessEntry* entry) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  std::string_view state;
  // Each pass cuts one token off the front, so fields that are not stored must still be stepped
  // over to keep the count right. A line that ends before field 22 is rejected.
  for (int field = 3; field <= 22; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    bool ok = true;
    switch (field) {
      case 3:
        state = token;
        break;
      case 4:
        ok = parse_number(token, &entry->parent);
        break;
      case 5:
        ok = parse_number(token, &entry->group);
        break;
      case 6:
        ok = parse_number(token, &entry->session);
        break;
      case 22:
        ok = parse_number(token, &entry->start_ticks);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  // The thread scan runs only when the main thread has ended, which spares a directory walk for
  // ordinary processes.
  entry->running = !ended(state) || any_thread_running(entry->pid);
  return true;
}

}  // namespace

std::optional<ProcessEntry> read_process_entry(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat;
  if (read_file("/proc/" + std::to_string(pid) + "/stat", &stat) != 0) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  if (!parse_stat(stat, &entry)) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives an empty table, which a caller cannot tell from a table without
  // processes.
  if (proc == nullptr) return table;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    // Names such as "self" or "meminfo" are not numbers and drop out here.
    if (!parse_number(std::string_view(entry->d_name), &pid)) continue;
    if (auto read = read_process_entry(pid)) table.push_back(*read);
  }
  ::closedir(proc);
  return table;
}

}  // namespace corvanta
