// Single-instance hand-over between starts on the same data directory, and
// the desktop entry that routes corvanta-desktop-beta:// links to the app.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvanta::shell {
namespace {

using corvanta::testing::TempDir;
using corvanta::testing::wait_until;
using Args = std::vector<std::string>;

// Starts instances on temporary data directories and checks which one keeps running and which
// hands its arguments over. An acquire ends in an error, an owned SingleInstance or HandedOver;
// two small wrappers turn the last two into values that tests can assert on. The running instance
// must stay alive while others hand over, and its callback fills a Received that the test polls.
// Raw socket helpers play hung, crashed, malformed or foreign peers. The last test stands apart:
// it runs the desktop entry script against a fake xdg-mime.
std::unique_ptr<SingleInstance> become_running(const std::string& data_dir) {
  auto acquired = SingleInstance::acquire(data_dir, {});
  EXPECT_TRUE(acquired.ok()) << (acquired.ok() ? "" : acquired.error());
  if (!acquired) return nullptr;
  auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&*acquired);
  EXPECT_NE(instance, nullptr) << "handed over instead of becoming the running instance";
  return instance != nullptr ? std::move(*instance) : nullptr;
}

// An error also fails the test. Becoming the running instance only gives false, and that instance
// ends with `acquired` on return.
bool hands_over(const std::string& data_dir, const Args& args) {
  auto acquired = SingleInstance::acquire(data_dir, args);
  EXPECT_TRUE(acquired.ok()) << (acquired.ok() ? "" : acquired.error());
  return acquired.ok() && std::holds_alternative<HandedOver>(*acquired);
}

// Collects what the running instance receives.
struct Received {
  // Guards `lists`, which the callback fills while the test polls it.
  std::mutex mutex;
  std::vector<Args> lists;

  void attach(SingleInstance& instance) {
    instance.on_arguments([this](Args args) {
      std::lock_guard lock(mutex);
      lists.push_back(std::move(args));
    });
  }
  // Returns a copy, so callers compare it without holding the lock.
  std::vector<Args> snapshot() {
    std::lock_guard lock(mutex);
    return lists;
  }
  // Waits for at least `count` lists, so surplus ones pass here; tests that care about the exact
  // lists compare a snapshot afterwards.
  bool has(std::size_t count) {
    return wait_until([&] { return snapshot().size() >= count; });
  }
};

// `path` must be shorter than sun_path, because the length is computed from the whole path: family
// field, path and terminating zero. On Linux a 20-byte path gives 2 + 20 + 1 = 23.
sockaddr_un unix_address(const std::string& path, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no terminator; the zero-initialised struct supplies it.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

// A listening socket at `path`, as a running (or hung) instance has.
int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_un address = unix_address(path, &length);
  // bind() creates the socket file, so it fails when the path already exists or the directory is
  // not writable.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives -1 when nobody listens at `path`; otherwise the caller owns the descriptor.
int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_un address = unix_address(path, &length);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes as a starting instance would; true when the running one
// confirmed receipt.
bool send_raw(const std::string& path, const std::string& bytes) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  // Ends the wait for an answer after 10 seconds, so a silent peer gives false instead of blocking
  // the test.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would kill the
  // test process.
  bool sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  char answer = 0;
  // Any single byte counts as confirmation. A closed connection gives 0 and a time-out -1, and
  // both mean not confirmed.
  bool confirmed = sent && recv(fd, &answer, 1, 0) == 1;
  close(fd);
  return confirmed;
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  auto first = become_running(dir.path());
  ASSERT_NE(first, nullptr);

  // Lists that arrive before anyone listens are kept, in order.
  const Args deep_link = {"corvanta-desktop-beta://auth/callback?code=1&state=x"};
  const Args odd = {"", "two words", std::string("\xff\xfe") + " not UTF-8", std::string(5000, 'z')};
  ASSERT_TRUE(hands_over(dir.path(), deep_link));
  // The trailing slash must still lead to the same instance.
  ASSERT_TRUE(hands_over(dir.path() + "/", odd));
  // A start without arguments is delivered too, as an empty list.
  ASSERT_TRUE(hands_over(dir.path(), {}));

  Received received;
  received.attach(*first);
  ASSERT_TRUE(received.has(3));
  EXPECT_EQ(received.snapshot(), (std::vector<Args>{deep_link, odd, {}}));
}

TEST(SingleInstance, DifferentDataDirectoriesNeverMeet) {
  TempDir dir;
  // Both instances are alive at once, so a shared socket or lock would make the second one hand
  // over and fail inside become_running.
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
  auto a = become_running(dir.file("a"));
  auto b = become_running(dir.file("b"));
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
}

TEST(SingleInstance, TheSocketIsFreedWhenTheRunningInstanceEnds) {
  TempDir dir;
  auto first = become_running(dir.path());
  ASSERT_NE(first, nullptr);
  first.reset();
  EXPECT_FALSE(corvanta::testing::file_exists(SingleInstance::socket_path(dir.path())));
  EXPECT_NE(become_running(dir.path()), nullptr);
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceDoesNotBlockTheNextStart) {
  TempDir dir;
  // Bound and never removed: what a killed instance leaves behind.
  int dead = listen_at(SingleInstance::socket_path(dir.path()));
  ASSERT_GE(dead, 0);
  // Closing the descriptor leaves the file in place, so the path exists but refuses connections.
  close(dead);
  ASSERT_TRUE(corvanta::testing::file_exists(SingleInstance::socket_path(dir.path())));

  auto running = become_running(dir.path());
  ASSERT_NE(running, nullptr);
  Received received;
  received.attach(*running);
  ASSERT_TRUE(hands_over(dir.path(), {"after the crash"}));
  ASSERT_TRUE(received.has(1));
}

TEST(SingleInstance, ADataDirectoryTooLongForASocketAddressStillWorks) {
  TempDir dir;
  std::string deep = dir.path();
  // Goes past the 108 bytes that sun_path holds on Linux. Each round adds 26 bytes: from 20 it
  // takes five rounds to reach 150. mkdir makes one level at a time, hence the call inside the
  // loop.
  while (deep.size() < 150) {
    deep += "/a-rather-long-folder-name";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  auto running = become_running(deep);
  ASSERT_NE(running, nullptr);
  Received received;
  received.attach(*running);
  ASSERT_TRUE(hands_over(deep, {"long"}));
  ASSERT_TRUE(received.has(1));
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndServingGoesOn) {
  TempDir dir;
  auto first = become_running(dir.path());
  ASSERT_NE(first, nullptr);
  Received received;
  received.attach(*first);
  const std::string name = SingleInstance::socket_path(dir.path());

  struct Case {
    const char* what;
    std::string bytes;
  };
  // A message is a 4-byte big-endian length and then the arguments, each behind its own 4-byte
  // length. The second case announces 5 bytes, but its argument claims 9 where only 1 is left; the
  // third has 2 bytes where an argument length needs 4. The explicit sizes keep the embedded
  // zeros, and "a" is a separate literal because \x09a would read as one escape.
  const Case cases[] = {
      {"length over the limit", std::string("\xff\xff\xff\xff", 4)},
      {"argument longer than the message", std::string("\0\0\0\x05\0\0\0\x09" "a", 9)},
      {"argument length cut short", std::string("\0\0\0\x02\0\0", 6)},
  };
  for (const auto& c : cases) EXPECT_FALSE(send_raw(name, c.bytes)) << c.what;

  // The same instance must still answer, and the snapshot shows that no malformed message reached
  // the callback.
  ASSERT_TRUE(hands_over(dir.path(), {"after"}));
  ASSERT_TRUE(received.has(1));
  EXPECT_EQ(received.snapshot(), (std::vector<Args>{{"after"}}));
}

TEST(SingleInstance, ARunningInstanceThatNeverAnswersIsReported) {
  TempDir dir;
  // Holds the lock and the socket and accepts nothing, like a hung instance.
  int lock = open(dir.file("instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock belongs to the open file, not the process, so another open of it in this same test is
  // locked out too.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  int hung = listen_at(SingleInstance::socket_path(dir.path()));
  ASSERT_GE(hung, 0);

  // The kernel completes the connection from the listen backlog although nobody accepts it, so
  // only the confirmation is missing.
  auto acquired = SingleInstance::acquire(dir.path(), {"x"});
  // Closed before the assertions, so a failing one leaks neither descriptor.
  close(hung);
  close(lock);
  ASSERT_FALSE(acquired.ok());
  EXPECT_EQ(acquired.error(),
            "could not hand over to the running instance: it did not confirm receipt");
}

// Runs `body` in a child that has become the unprivileged user "nobody";
// returns the child's exit status.
template <class F>
int as_other_user(F body) {
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the child may no longer change it. Status 90 marks
    // a failed switch, so `body` should not return it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    // _exit skips the destructors and exit handlers copied from the parent, which could otherwise
    // remove the parent's temporary directory.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, AnotherUsersStartIsNotHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  auto first = become_running(dir.path());
  ASSERT_NE(first, nullptr);
  Received received;
  received.attach(*first);
  const std::string name = SingleInstance::socket_path(dir.path());

  // Well formed, so the format cannot be the reason for a refusal: 9 = 4 length bytes + 5 for
  // "other", 13 with the header.
  const std::string message("\0\0\0\x09\0\0\0\x05" "other", 13);
  int status = as_other_user([&] { return send_raw(name, message) ? 1 : 0; });
  // Expecting exactly 0 also catches a child that failed to switch users (90) or was killed (-1).
  EXPECT_EQ(status, 0) << "the running instance confirmed a message from another user";

  ASSERT_TRUE(hands_over(dir.path(), {"mine"}));
  ASSERT_TRUE(received.has(1));
  EXPECT_EQ(received.snapshot(), (std::vector<Args>{{"mine"}}));
}

// Any user can bind a name in the abstract namespace first, which once
// kept the app from ever starting. The socket and the lock live in the
// data directory now, where another user can create nothing.
TEST(SingleInstance, AnotherUserCannotClaimTheInstanceFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // others may even look inside
  const std::string socket_path = SingleInstance::socket_path(dir.path());
  int status = as_other_user([&] {
    // Distinct codes tell which of the two the other user managed to create.
    if (listen_at(socket_path) >= 0) return 2;
    if (open((dir.path() + "/instance.lock").c_str(), O_RDWR | O_CREAT, 0600) >= 0) return 3;
    return 0;
  });
  ASSERT_EQ(status, 0);

  auto running = become_running(dir.path());
  ASSERT_NE(running, nullptr);
  Received received;
  received.attach(*running);
  ASSERT_TRUE(hands_over(dir.path(), {"mine"}));
  ASSERT_TRUE(received.has(1));
}

TEST(DesktopEntry, RegistersTheExecutableForTheLinkScheme) {
  TempDir dir;
  // A path with every character that the Exec line must quote or escape.
  const std::string folder = dir.file(R"(odd "dir" $HOME `x` \ 100%)");
  const std::string executable = folder + "/corvanta";
  std::filesystem::create_directories(folder);
  corvanta::testing::write_file(executable, "#!/bin/sh\n");
  ASSERT_EQ(chmod(executable.c_str(), 0755), 0);
  const std::string bin = dir.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // Stands in for the real tool and records its arguments beside itself, in xdg-mime.args.
  corvanta::testing::write_file(bin + "/xdg-mime", "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
  ASSERT_EQ(chmod((bin + "/xdg-mime").c_str(), 0755), 0);

  corvanta::testing::ProcessOptions options;
  // `bin` comes first so that the script finds the fake xdg-mime, and XDG_DATA_HOME makes it write
  // the entry below the temporary directory.
  options.env = {{"XDG_DATA_HOME", dir.file("data")}, {"PATH", bin + ":/usr/bin:/bin"}};
  auto result = corvanta::testing::run_process(
      {corvanta::testing::source_dir() + "/scripts/install-desktop-entry", executable}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::string entry =
      corvanta::testing::read_file(dir.file("data/applications/corvanta-desktop-beta.desktop"));
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/corvanta-desktop-beta;\n"), std::string::npos);
  EXPECT_NE(entry.find("Name=Corvanta Beta\n"), std::string::npos);
  const std::string escaped_folder =
      dir.path() + R"(/odd \\"dir\\" \\$HOME \\`x\\` \\\\ 100%%)";
  EXPECT_NE(entry.find("Exec=\"" + escaped_folder + "/corvanta\" %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(corvanta::testing::read_file(bin + "/xdg-mime.args"),
            "default corvanta-desktop-beta.desktop x-scheme-handler/corvanta-desktop-beta\n");
}

}  // namespace
}  // namespace corvanta::shell
