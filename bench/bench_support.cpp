/*
 * Runs the product's terminals inside a scratch directory and measures what comes out of them,
 * with a bare pseudo-terminal for comparison and helpers for time, medians and resident memory. A
 * terminal is launched, a counting channel is attached to it, and each output chunk then reaches
 * that channel's send_output, which adds up decoded bytes and arrival times under one lock. The
 * measuring thread shares those counters: it waits for the agent's ready text, arms the channel,
 * writes the go and waits for the expected total. Arming has to come before the go, because it
 * sets the count back to zero.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/clock.h"
#include "common/system_error.h"
#include "common/uuid.h"
#include "terminals/commands/channel_adapter.h"
#include "terminals/history/output_ring.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/launch.h"
#include "terminals/runtime/session_stop.h"
#include "terminals/runtime/terminal_io.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta::bench {

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes its own copy to sort, so the caller's order survives. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5. No values gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: the 95th percentile of ten values is ceil(9.5) = 10, the
  // largest. The clamp turns the rank 0 that p = 0 yields into 1, so the index below cannot wrap
  // around.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

// The key carries its colon and must start the line. strtod skips the blanks after it and stops at
// the unit, and the kilobytes are divided down: "VmRSS:  2048 kB" gives 2.0.
Result<double> status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return fail("could not read " + key + " from /proc/self/status");
}

}  // namespace

Result<double> resident_mib() { return status_mib("VmRSS:"); }

// A high-water mark for the whole life of the process, so it also covers phases before the one
// being measured.
Result<double> peak_resident_mib() { return status_mib("VmHWM:"); }

void print_summary(const std::string& figure, const std::string& unit, double value,
                   const std::string& baseline, double baseline_value, double ratio,
                   const std::string& goal) {
  Json line = {{"figure", figure},     {"unit", unit},   {"value", value},
               {"baseline", baseline}, {"baselineValue", baseline_value},
               {"ratio", ratio},       {"goal", goal}};
  // dump() without an indent keeps the object on one line, so each summary can be picked out by
  // its first word.
  std::printf("summary %s\n", line.dump().c_str());
  std::fflush(stdout);
}

// Changes this process's environment, which a bare terminal's child inherits when it is forked.
// Call it before starting the agent it is meant for; one already running keeps the old values.
void set_agent_mode(const std::string& mode, std::uint64_t flood_bytes) {
  setenv("BENCH_AGENT_MODE", mode.c_str(), 1);
  setenv("BENCH_FLOOD_BYTES", std::to_string(flood_bytes).c_str(), 1);
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/corvanta-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, so the same string afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // nothing can be measured without it
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code the removal reports failure instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Works from length and padding alone, so it expects padded base64 without line breaks: "Zw==" is
// 3 - 2 = 1 byte.
std::size_t decoded_size(std::string_view base64) {
  std::size_t size = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --size;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --size;
  return size;
}

bool CountingChannel::send_output(const std::string& terminal_id, std::uint64_t sequence_number,
                                  std::string_view chunk) {
  // Taken before the message is built, so a chunk's arrival time leaves out its own encoding.
  const auto now = Clock::now();
  // What the page's channel does with each chunk, so that it is measured too.
  const Json message = terminal_output_message(terminal_id, sequence_number, chunk);
  const Json& data = message["data"];
  const std::size_t size = decoded_size(data["dataBase64"].get_ref<const std::string&>());
  const std::uint64_t sequence = data["sequence"].get<std::uint64_t>();
  {
    std::lock_guard lock(lock_);
    // A last sequence of 0 means there is nothing to compare with yet. Repeated or backward
    // numbers count as gaps too, not just skipped ones.
    if (last_sequence_ != 0 && sequence != last_sequence_ + 1) ++gaps_;
    last_sequence_ = sequence;
    if (!first_) first_ = now;
    // The first chunk after arming has no predecessor to measure from. The chunk that reaches the
    // target still counts, since reached_ is set further down; later pauses do not, unless the
    // target is 0.
    if (counted_ > 0 && (!reached_ || target_ == 0)) {
      longest_gap_ = std::max(longest_gap_, elapsed_ms(last_, now));
    }
    counted_ += size;
    ++chunks_;
    last_ = now;
    if (!reached_ && target_ > 0 && counted_ >= target_) reached_ = now;
    // Waking the waiter for every chunk would put a context switch on the
    // path being measured.
    if (counted_ < awaited_) return true;
  }
  grew_.notify_all();
  return true;
}

// Drops bytes counted so far, such as the agent's ready text, so that they do not count towards
// the flood. The last sequence and the gap count stay, so numbering is checked across the
// channel's whole life.
void CountingChannel::arm(std::uint64_t target) {
  std::lock_guard lock(lock_);
  counted_ = 0;
  chunks_ = 0;
  target_ = target;
  longest_gap_ = 0;
  first_.reset();
  reached_.reset();
}

bool CountingChannel::wait_for(std::uint64_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  // Set under the lock send_output counts under: either the test below already sees the bytes, or
  // the chunk that completes them sees this threshold and notifies. There is one threshold, so a
  // second waiter would replace it.
  awaited_ = bytes;
  return grew_.wait_for(lock, timeout, [&] { return counted_ >= bytes; });
}

std::uint64_t CountingChannel::counted() {
  std::lock_guard lock(lock_);
  return counted_;
}

std::uint64_t CountingChannel::chunks() {
  std::lock_guard lock(lock_);
  return chunks_;
}

// Runs from the first chunk after arming, not from the go, to the chunk that reached the target.
// Empty until then, and for a target of 0.
std::optional<double> CountingChannel::span_ms() {
  std::lock_guard lock(lock_);
  if (!first_ || !reached_) return std::nullopt;
  return elapsed_ms(*first_, *reached_);
}

Clock::time_point CountingChannel::last_arrival() {
  std::lock_guard lock(lock_);
  return last_;
}

double CountingChannel::longest_gap_ms() {
  std::lock_guard lock(lock_);
  return longest_gap_;
}

std::uint64_t CountingChannel::sequence_gaps() {
  std::lock_guard lock(lock_);
  return gaps_;
}

RuntimeHost::RuntimeHost(const std::string& helper, const std::string& agent) {
  const std::string bin = dir_.path() + "/bin";
  const std::string home = dir_.path() + "/home";
  const std::string data = dir_.path() + "/data";
  ::mkdir(bin.c_str(), 0700);
  ::mkdir(home.c_str(), 0700);
  agent_link_ = bin + "/codex";
  if (::symlink(agent.c_str(), agent_link_.c_str()) != 0) std::abort();
  // Puts the link first in the search path, so looking up codex by name finds the given agent.
  // Both variables change for the whole process and stay changed after this object is gone.
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  setenv("HOME", home.c_str(), 1);

  runtime_ = make_runtime_state(true, data);
  std::filesystem::create_directories(runtime_->scrollback_dir);
  // This and the scope below are the same values bench_record puts in its records; change them
  // together.
  runtime_->device_id = "device-1";
  // What the application would run: the helper beside the executable.
  runtime_->helper_executable = helper_beside(helper);
  runtime_->access.lock()->principal_scope = "scope-1";
  runtime_->access.lock()->access_open = true;
}

// The body runs before the members are destroyed, so terminals are stopped while their directory
// still exists.
RuntimeHost::~RuntimeHost() { stop_all(); }

TerminalRecord bench_record(TerminalProvider provider, std::string cwd, TerminalStatus status) {
  TerminalRecord record;
  record.id = new_uuid();
  record.scope_id = "scope-1";
  record.device_id = "device-1";
  record.workspace_id = "workspace-1";
  record.channel_id = "terminal:" + record.id;
  record.title = "bench";
  record.provider = provider;
  record.cwd = std::move(cwd);
  record.status = status;
  record.created_at = record.updated_at = now_millis();
  return record;
}

Result<std::string> RuntimeHost::launch() {
  TerminalRecord record =
      bench_record(TerminalProvider::codex, dir_.path() + "/home", TerminalStatus::starting);
  OperationLock operation(*runtime_);
  auto launched = launch_terminal(*runtime_, operation, record, {});
  if (!launched) return std::move(launched).take_error();
  return record.id;
}

// Returns how many bytes of earlier output the attach reply already held. Callers subtract that
// from what they expect: 2 of the 6 ready bytes here leaves 4 to wait for on the channel.
Result<std::uint64_t> RuntimeHost::attach(const std::string& id,
                                          std::shared_ptr<TerminalChannel> channel) {
  auto attached = terminal_attach(*runtime_, id, std::move(channel));
  if (!attached) return std::move(attached).take_error();
  return static_cast<std::uint64_t>(
      decoded_size((*attached)["outputBase64"].get_ref<const std::string&>()));
}

Status RuntimeHost::write(const std::string& id, std::string_view bytes) {
  return terminal_write(*runtime_, id, base64_encode(bytes));
}

// An id that is not live counts as success, so a second stop does nothing. The session leaves the
// map before it is stopped, so after a failed stop it is no longer found here either.
Status RuntimeHost::stop(const std::string& id) {
  OperationLock operation(*runtime_);
  std::shared_ptr<LiveSession> live;
  {
    auto sessions = runtime_->sessions.lock();
    auto it = sessions->live.find(id);
    if (it == sessions->live.end()) return {};
    // This copy keeps the session alive once its map entry is erased.
    live = it->second;
    sessions->live.erase(it);
  }
  {
    auto event_tokens = runtime_->event_tokens.lock();
    event_tokens->erase(id);
  }
  auto stopped = stop_live_session(*runtime_, *live);
  if (!stopped) return std::move(stopped).take_error();
  return {};
}

// Removes the record, the stored output and the journal, but leaves a live session alone, so call
// stop first. A journal that does not exist is no error.
void RuntimeHost::forget(const std::string& id) {
  {
    auto registry = runtime_->registry.lock();
    registry->erase(id);
  }
  {
    auto output_store = runtime_->output_store.lock();
    output_store->erase(id);
  }
  if (auto path = journal_path(runtime_->data_dir, id)) ::unlink(path->c_str());
}

// Fills only the in-memory maps; nothing reaches the disk until the history is saved.
void RuntimeHost::add_stored_terminals(int count) {
  const std::string bytes(kScrollbackLimit, 'x');
  for (int i = 0; i < count; ++i) {
    TerminalRecord record =
        bench_record(TerminalProvider::codex, dir_.path() + "/home", TerminalStatus::exited);
    record.title = "stored";
    record.created_at = record.updated_at = 1;  // older than every launched one
    {
      auto registry = runtime_->registry.lock();
      (*registry)[record.id] = record;
    }
    // The registry's lock is already released here. bench_startup numbers its journal frames from
    // 1001, following the 1000 stored below, so the two belong together.
    auto output_store = runtime_->output_store.lock();
    (*output_store)[record.id] = StoredOutput{bytes, 1000};
  }
}

void RuntimeHost::stop_all() {
  std::vector<std::string> ids;
  {
    // The ids are copied out first because stop takes this lock itself and erases from the map
    // being walked.
    auto sessions = runtime_->sessions.lock();
    for (const auto& entry : sessions->live) ids.push_back(entry.first);
  }
  for (const auto& id : ids) (void)stop(id);
}

// The returned pointer keeps the session usable after the lock is released, even if it is stopped
// meanwhile. Null means it is no longer live.
std::shared_ptr<LiveSession> RuntimeHost::session(const std::string& id) {
  auto sessions = runtime_->sessions.lock();
  auto it = sessions->live.find(id);
  return it == sessions->live.end() ? nullptr : it->second;
}

BarePty::~BarePty() { stop(); }

Status BarePty::start(const std::string& program, const std::vector<std::string>& args) {
  winsize size{};
  size.ws_row = 32;
  size.ws_col = 120;
  // The child's argument vector is built before the fork: it may not allocate.
  std::vector<char*> argv;
  // Without arguments the program is run by its path under the name codex; with arguments it is
  // looked up in PATH under its own name. The pointers borrow the caller's strings, which exec
  // does not modify.
  argv.push_back(const_cast<char*>(args.empty() ? "codex" : program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return fail("forkpty failed: " + last_os_error());
  if (pid == 0) {
    // exec returns only on failure. The parent still reports a successful start then, and the
    // failure shows up at the next read as an ended terminal.
    if (args.empty()) {
      ::execv(program.c_str(), argv.data());
    } else {
      ::execvp(program.c_str(), argv.data());
    }
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  master_ = master;
  child_ = pid;
  return {};
}

// Zero means that the time ran out, while an ended terminal is an error, so callers can tell a
// stall from an exit.
Result<std::size_t> BarePty::read_some(char* buffer, std::size_t size,
                                       std::chrono::milliseconds timeout) {
  pollfd ready{master_, POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return fail("poll failed: " + last_os_error());
  if (polled == 0) return std::size_t{0};
  ssize_t n;
  do {
    n = ::read(master_, buffer, size);
  } while (n < 0 && errno == EINTR);
  // EIO is how a pseudo-terminal reports that its child side is gone.
  if (n == 0 || (n < 0 && errno == EIO)) return fail("the bare terminal ended");
  if (n < 0) return fail("read failed: " + last_os_error());
  return static_cast<std::size_t>(n);
}

Status BarePty::read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
  // One deadline covers all the reads, so output trickling in cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  char buffer[8192];
  while (count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("the bare terminal's output did not arrive in time");
    // Asks for no more than is still missing, so whatever follows stays in the terminal for the
    // next reader. The bytes read are thrown away.
    auto n = read_some(buffer, std::min(count, sizeof buffer), left);
    if (!n) return std::move(n).take_error();
    count -= *n;
  }
  return {};
}

Status BarePty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write failed: " + last_os_error());
    }
    // A short write sends only a prefix; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Resetting both fields makes a repeated call harmless, as when the destructor follows an explicit
// stop, and keeps it from closing a descriptor number reused since. The wait reaps the killed
// child so that no zombie is left.
void BarePty::stop() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
}

}  // namespace corvanta::bench
