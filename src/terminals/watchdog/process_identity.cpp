/*
 * Reads from /proc who a process is, as process ID, group, start time in microseconds and
 * executable, and later tells whether that same process still runs. A reading takes the stat file,
 * the executable link and the stat file again, and counts only if group and start ticks agree in
 * both. Start ticks count from boot, so they are joined with a boot time that is cached for the
 * whole program. Capture retries readings until one succeeds, while the liveness check takes one
 * fresh reading and compares it with the stored one.
 */
#include "terminals/watchdog/process_identity.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "common/file_write.h"
#include "terminals/watchdog/own_executable.h"

namespace corvanta {
namespace {

constexpr std::size_t kExecutableReadLimit = 4096;
constexpr std::size_t kExecutableMaxBytes = 16384;

// Accepts text only if all of it is a decimal number that fits: "120" gives 120, while "", "-1",
// "12x" and a number above the 64-bit maximum give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Boot time in whole seconds since the epoch. It is fixed for the life of the
// machine, so one good reading is kept.
std::optional<std::uint64_t> boot_time_seconds() {
  static std::atomic<std::uint64_t> cached{0};
  // Zero stands for "not read yet", which is why a btime of 0 is refused below. Failures are not
  // stored, so the next call reads the file again. Relaxed order is enough because the number is
  // the only thing shared; two threads arriving together merely both read the file.
  if (std::uint64_t known = cached.load(std::memory_order_relaxed); known != 0) return known;
  std::string stat;
  if (read_file("/proc/stat", &stat) != 0) return std::nullopt;
  std::string_view rest(stat);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("btime ")) {
      auto value = parse_u64(line.substr(6));
      if (!value || *value == 0) return std::nullopt;
      cached.store(*value, std::memory_order_relaxed);
      return value;
    }
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compared before adding, because an unsigned sum would wrap to a small, plausible-looking time.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero also keeps the division from dividing by zero.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

struct StatFields {
  std::uint32_t process_group_id = 0;
  std::uint64_t start_ticks = 0;
};

// The command name may hold spaces and parentheses, so fields are counted
// from the last ')'. After it come field 3 (state), 4 (ppid), 5 (pgrp), ...
std::optional<StatFields> parse_stat(std::string_view stat) {
  // For "7 (a) b) S 1 7 ..." the last parenthesis is the one before S, so S is field 3, 1 is field
  // 4 and the group 7 is field 5.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  StatFields fields;
  bool have_group = false;
  bool have_start = false;
  // The closing parenthesis ends field 2, and the counter is raised before each token is looked
  // at.
  int field = 2;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    ++field;
    if (field == 5) {
      auto value = parse_u64(token);
      // The group is kept in 32 bits; a larger value is refused rather than cut to some other
      // group's number.
      if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      fields.process_group_id = static_cast<std::uint32_t>(*value);
      have_group = true;
    } else if (field == 22) {
      auto value = parse_u64(token);
      if (!value) return std::nullopt;
      fields.start_ticks = *value;
      have_start = true;
      break;
    }
  }
  // A line that ends before field 22 gives nothing, so a default zero is never taken for a real
  // start time.
  if (!have_group || !have_start) return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> start_micros(std::uint64_t ticks) {
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Above a million ticks per second the division below would give 0 and every process would seem
  // to start at boot.
  if (ticks_per_second <= 0 || ticks_per_second > 1'000'000) return std::nullopt;
  auto boot = boot_time_seconds();
  if (!boot) return std::nullopt;
  std::uint64_t micros_per_tick = 1'000'000 / static_cast<std::uint64_t>(ticks_per_second);
  // With 100 ticks per second a tick is 10,000 microseconds, so boot second 1,700,000,000 and 250
  // ticks give 1,700,000,002,500,000.
  return saturating_add(saturating_mul(*boot, 1'000'000), saturating_mul(ticks, micros_per_tick));
}

}  // namespace

Json identity_to_json(const ProcessIdentity& identity) {
  Json out = Json::object();
  out["processId"] = identity.process_id;
  out["processGroupId"] = identity.process_group_id;
  out["startedAt"] = identity.started_at;
  out["executable"] = identity.executable;
  // An unknown session or cgroup leaves its key out instead of writing null.
  if (identity.session_id) out["sessionId"] = *identity.session_id;
  if (identity.cgroup) out["cgroup"] = *identity.cgroup;
  return out;
}

// Decodes the fields without judging them; whether the values make a usable identity is for
// identity_is_complete to say.
ProcessIdentity identity_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct ProcessIdentity");
  ProcessIdentity identity;
  identity.process_id = u32_field(obj, "processId");
  identity.process_group_id = u32_field(obj, "processGroupId");
  identity.started_at = u64_field(obj, "startedAt");
  identity.executable = string_field(obj, "executable");
  identity.session_id = optional_u32(obj, "sessionId");
  identity.cgroup = optional_string(obj, "cgroup");
  return identity;
}

bool identity_is_complete(const ProcessIdentity& identity) {
  // IDs 0 and 1 are excluded because kill gives them special meaning: 0 is the caller's own group,
  // 1 is init, and a negated 1 is every process that may be signalled.
  return identity.process_id > 1 && identity.process_group_id > 1 && identity.started_at != 0 &&
         !identity.executable.empty() && identity.executable.size() <= kExecutableMaxBytes &&
         identity.executable.find('\0') == std::string::npos;
}

Result<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto read_stat = [&]() -> std::optional<StatFields> {
    std::string stat;
    if (pid == 0 || read_file(base + "/stat", &stat) != 0) return std::nullopt;
    return parse_stat(stat);
  };
  auto fields = read_stat();
  std::optional<std::uint64_t> started;
  if (fields) started = start_micros(fields->start_ticks);
  // Covers an unreadable or malformed stat file and an unknown boot time alike. Past this point
  // `fields` is known to hold a value.
  if (!started) return fail("could not read terminal process start identity");

  auto executable = read_executable_link(base + "/exe", kExecutableReadLimit);
  if (!executable || executable->empty()) {
    return fail("could not read terminal process executable identity");
  }
  // The two files are read at different moments; a process that changed its
  // group (or was replaced) in between gives no reading at all.
  auto again = read_stat();
  if (!again || again->process_group_id != fields->process_group_id ||
      again->start_ticks != fields->start_ticks) {
    return fail("could not read terminal process start identity");
  }
  ProcessIdentity identity;
  identity.process_id = pid;
  identity.process_group_id = fields->process_group_id;
  identity.started_at = *started;
  identity.executable = std::move(*executable);
  return identity;
}

Result<ProcessIdentity> capture_process_identity(std::uint32_t pid) {
  // A steady clock keeps the two seconds unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto identity = read_process_identity(pid);
    if (identity) {
      // Only failed readings are retried; a successful but incomplete one ends the wait at once.
      if (!identity_is_complete(*identity)) return fail("terminal process identity was incomplete");
      return identity;
    }
    // Checked after the attempt, so there is at least one reading and the caller gets the last
    // one's error.
    if (std::chrono::steady_clock::now() >= deadline) return identity;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A failed reading also counts as not live, so false means "not confirmed as the same process",
// not proof that it ended. A process that replaced its program through exec no longer matches
// either, though its ID and start time stay.
bool identity_is_live(const ProcessIdentity& identity) {
  auto current = read_process_identity(identity.process_id);
  return current && current->process_group_id == identity.process_group_id &&
         current->started_at == identity.started_at && current->executable == identity.executable;
}

}  // namespace corvanta
