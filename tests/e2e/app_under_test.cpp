/*
 * Starts the app as a child process, trades the one-time address it writes for a session cookie
 * and page key, and ends it again. The constructor runs that whole exchange and throws at the
 * first step that fails, so connect() can rely on its results. wait_exit() keeps the exit result
 * in exited_, which stop() and the destructor check before they signal the process.
 */
#include "app_under_test.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "loopback_http.h"

namespace corvanta::e2e {
namespace {

// A std::string must not be built from a null pointer, so an unset PATH gives a fixed list.
std::string current_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// What the quit guard prints when it keeps terminals because nobody could be asked.
constexpr const char* kKeptWithoutUi = "terminal session(s) running. Confirm in the app at ";

}  // namespace

// The "/data" part must match the XDG_DATA_HOME the constructor sets, or it would wait for
// ui-address in the wrong directory.
std::string AppUnderTest::data_dir_of(const std::string& home) {
  return home + "/data/com.corvanta.desktop.beta";
}

AppUnderTest::AppUnderTest(AppOptions options) {
  if (options.home.empty()) {
    own_home_ = std::make_unique<testing::TempDir>();
    options.home = own_home_->path();
  }
  home_ = options.home;
  const std::string address_file = data_dir() + "/ui-address";
  // A file left by an earlier run in the same home would name a dead server.
  std::remove(address_file.c_str());

  testing::ProcessOptions process;
  process.env["HOME"] = home_;
  process.env["XDG_DATA_HOME"] = home_ + "/data";
  process.env["DISPLAY"] = std::nullopt;
  process.env["WAYLAND_DISPLAY"] = std::nullopt;
  process.env["CORVANTA_ENABLE_DESKTOP_TERMINALS"] = "1";
  process.env["CORVANTA_TERMINAL_EVENTS_DEBUG"] = std::nullopt;
  process.env["PATH"] = testing::fake_agents_dir() + ":" + current_path();
  // The agents inherit the app's environment: each start leaves a line here.
  process.env["FAKE_AGENT_RECORD"] = home_ + "/agent-starts.jsonl";
  // Applied last, so a test can override the settings above; home_ and address_file do not follow
  // such a change.
  for (const auto& [name, value] : options.env) process.env[name] = value;
  process_ = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{testing::corvanta_executable()}, process);

  std::string address;
  bool up = testing::wait_until(
      [&] {
        address = testing::read_file(address_file);
        // The closing line break shows the address is complete; without this check a half-written
        // token could be used.
        return !address.empty() && address.back() == '\n';
      },
      20s);
  if (!up) {
    throw std::runtime_error("the app did not write its UI address; stderr: " + err());
  }
  // "http://127.0.0.1:{port}/?token={secret}\n"
  const std::string prefix = "http://127.0.0.1:";
  auto slash = address.find('/', prefix.size());
  if (address.rfind(prefix, 0) != 0 || slash == std::string::npos) {
    throw std::runtime_error("unreadable UI address: " + address);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size(), slash - prefix.size())));
  HttpRequest token;
  token.target = address.substr(slash, address.size() - slash - 1);
  auto reply = http_request(port_, token);
  auto set_cookie = reply.headers["set-cookie"];
  if (reply.status != 303 || set_cookie.empty()) {
    throw std::runtime_error("the token did not give a cookie: HTTP " +
                             std::to_string(reply.status));
  }
  // Drops the cookie's attributes: "a=b; Path=/" becomes "a=b".
  cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  const std::string location = reply.headers["location"];
  const auto key = location.find("#ui-key=");
  if (key == std::string::npos) throw std::runtime_error("the token gave no page key: " + location);
  key_ = location.substr(key + 8);
}

AppUnderTest::~AppUnderTest() {
  if (!exited_) stop();
}

std::unique_ptr<IpcClient> AppUnderTest::connect() const {
  return std::make_unique<IpcClient>(port_, cookie_, key_);
}

std::optional<testing::ProcessResult> AppUnderTest::wait_exit(std::chrono::milliseconds timeout) {
  // A timeout leaves exited_ empty, so the wait can be repeated.
  if (!exited_) exited_ = process_->wait(timeout);
  return exited_;
}

testing::ProcessResult AppUnderTest::stop() {
  if (exited_) return *exited_;
  // err() still holds earlier output, so only a count above this one shows that the guard answered
  // this signal.
  const std::size_t kept_before = count_of(err(), kKeptWithoutUi);
  signal(SIGTERM);
  bool kept = false;
  testing::wait_until(
      [&] {
        // The exit is checked first, so a process that has ended gets no second signal.
        if (wait_exit(0ms)) return true;
        kept = count_of(err(), kKeptWithoutUi) > kept_before;
        return kept;
      },
      30s);
  if (kept) signal(SIGTERM);
  if (auto result = wait_exit(30s)) return *result;
  ADD_FAILURE() << "the app did not quit; stderr: " << err();
  signal(SIGKILL);
  return wait_exit(10s).value_or(testing::ProcessResult{});
}

std::vector<pid_t> AppUnderTest::agent_pids() const {
  std::vector<pid_t> pids;
  std::string lines = testing::read_file(home_ + "/agent-starts.jsonl");
  std::size_t start = 0;
  // Only lines with their line break are parsed; a record still being written is left for a later
  // call. Lines without an integer pid are skipped.
  for (auto end = lines.find('\n'); end != std::string::npos; end = lines.find('\n', start)) {
    auto parsed = parse_json_strict(std::string_view(lines).substr(start, end - start));
    if (parsed && (*parsed)["pid"].is_number_integer()) pids.push_back((*parsed)["pid"].get<pid_t>());
    start = end + 1;
  }
  return pids;
}

bool process_alive(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain ')', so the last one is taken:
  // in "42 (a) b) S 1" the state is "S", two characters on.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace corvanta::e2e
