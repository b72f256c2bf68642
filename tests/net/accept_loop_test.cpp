// The accept loop shared by the UI server and the event receiver, under a
// flood that would take every descriptor the process has.
#include "net/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "common/descriptor_limit.h"
#include "common/unique_fd.h"
#include "test_support.h"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The soft descriptor limit for one test.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// An accept loop on its own thread that keeps every connection it is given.
class HoldingServer {
 public:
  HoldingServer() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd.get(), 1024), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    listener_ = fd.get();
    AcceptOptions options;
    options.max_connections = 10'000;
    options.backoff = 20ms;
    options.on_stopped = [this](const std::string&) { stopped_ = true; };
    auto loop = AcceptLoop::start(ioc_, fd.release(), std::move(options),
                                  [this](asio::ip::tcp::socket socket, std::shared_ptr<void> ticket) {
                                    std::lock_guard lock(mutex_);
                                    held_fds_.push_back(socket.native_handle());
                                    held_.push_back(std::make_shared<Held>(std::move(socket), std::move(ticket)));
                                  });
    EXPECT_TRUE(loop);
    if (loop) loop_ = std::move(loop).value();
    thread_ = std::thread([this] {
      loop_thread_ = ::gettid();
      ioc_.run();
    });
  }
  ~HoldingServer() {
    work_.reset();
    ioc_.stop();
    thread_.join();
    if (loop_) loop_->stop();
    std::lock_guard lock(mutex_);
    held_.clear();
  }

  std::uint16_t port() const { return port_; }
  pid_t loop_thread() const {
    EXPECT_TRUE(testing::wait_until([&] { return loop_thread_.load() != 0; }));
    return loop_thread_.load();
  }
  // Connections the kernel has completed that the loop has not taken yet.
  std::size_t queued() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    EXPECT_EQ(::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    return info.tcpi_unacked;  // a listener's accept queue
  }
  bool stopped() const { return stopped_.load(); }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  std::vector<int> held_fds() {
    std::lock_guard lock(mutex_);
    return held_fds_;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  struct Held {
    Held(asio::ip::tcp::socket s, std::shared_ptr<void> t) : socket(std::move(s)), ticket(std::move(t)) {}
    asio::ip::tcp::socket socket;
    std::shared_ptr<void> ticket;
  };
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<AcceptLoop> loop_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  int listener_ = -1;  // owned by the loop
  std::atomic<pid_t> loop_thread_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Held>> held_;
  std::vector<int> held_fds_;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects `count` times from a child with a descriptor table of its own
// and holds the connections until killed. The child dies with the test, so
// a test that fails early leaves nothing holding its output open. Once every
// connection is made it writes a byte to `connected` (when given).
pid_t flood(std::uint16_t port, int count, int connected = -1) {
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    rlimit roomy{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &roomy);
    for (int i = 0; i < count; ++i) (void)connect_to(port);
    if (connected >= 0) (void)!::write(connected, "c", 1);
    ::pause();
    ::_exit(0);
  }
  return child;
}

// Waits for the byte `flood` writes once its connections are made.
bool flooded(int connected) {
  char byte = 0;
  return ::read(connected, &byte, 1) == 1;
}

// How many times a thread has been put on a processor, read through a
// descriptor opened beforehand (a test out of descriptors cannot open one).
// A thread blocked on its events with nothing to do keeps the figure still.
class RunCount {
 public:
  explicit RunCount(pid_t thread)
      : fd_(::open(("/proc/self/task/" + std::to_string(thread) + "/schedstat").c_str(),
                   O_RDONLY | O_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
  }
  std::uint64_t read() const {
    char text[128] = {};
    if (::pread(fd_.get(), text, sizeof text - 1, 0) <= 0) return 0;
    unsigned long long on_cpu = 0, waiting = 0, runs = 0;
    if (std::sscanf(text, "%llu %llu %llu", &on_cpu, &waiting, &runs) != 3) return 0;
    return runs;
  }

 private:
  UniqueFd fd_;
};

void end(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(AcceptLoop, AFloodNeverTakesTheDescriptorsKeptForFiles) {
  constexpr rlim_t kSoft = 256;  // a quarter (64) is the reserve
  ScopedDescriptorLimit limit(kSoft);
  constexpr int kFlood = 400;
  HoldingServer server;
  int connected[2];
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  pid_t child = flood(server.port(), kFlood, connected[1]);
  ::close(connected[1]);
  ASSERT_TRUE(flooded(connected[0]));
  ::close(connected[0]);
  // The loop fills up to the reserve and no further: it has taken peers
  // beyond what it holds (and let them go) several times.
  auto turned_away = [&] {
    const std::size_t taken = kFlood - std::min<std::size_t>(server.queued(), kFlood);
    const std::size_t held = server.held();
    return taken > held ? taken - held : 0;
  };
  EXPECT_TRUE(testing::wait_until([&] { return server.held() > 100 && turned_away() >= 5; }))
      << server.held() << " held, " << turned_away() << " turned away";
  for (int fd : server.held_fds()) EXPECT_LT(fd, static_cast<int>(kSoft - 64));

  // Files still open, as a journal or the history would.
  std::vector<UniqueFd> files;
  for (int i = 0; i < 40; ++i) {
    files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(files.back().valid()) << i;
  }
  files.clear();
  end(child);

  // Once connections end the loop serves again; it never gave up.
  server.let_go();
  const std::size_t before = server.held();
  UniqueFd late(connect_to(server.port()));
  EXPECT_TRUE(testing::wait_until([&] { return server.held() > before; }));
  EXPECT_FALSE(server.stopped());
}

TEST(AcceptLoop, OutOfDescriptorsItBacksOffAndServesOnceSomeAreFree) {
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer build also has UBSan's vptr check, which opens a
  // pipe when its type cache misses and reports a false error when the
  // process has no descriptor left. The normal and thread sanitizer builds
  // run this test.
  GTEST_SKIP() << "needs a build without UBSan's vptr check";
#endif
  ScopedDescriptorLimit limit(1024);
  HoldingServer server;
  RunCount loop_runs(server.loop_thread());
  int connected[2];
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  // Take every descriptor the process may have.
  std::vector<UniqueFd> hog;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    hog.push_back(std::move(fd));
  }
  pid_t child = flood(server.port(), 3, connected[1]);
  ASSERT_TRUE(flooded(connected[0]));
  // The peers wait in the queue while the loop keeps waking to try again
  // after its back-off; a loop that gave up or waited on the queue alone
  // would sleep.
  const std::uint64_t before = loop_runs.read();
  EXPECT_TRUE(testing::wait_until([&] { return loop_runs.read() >= before + 5; }))
      << loop_runs.read() - before << " runs";
  EXPECT_EQ(server.queued(), 3u);
  EXPECT_EQ(server.held(), 0u);
  EXPECT_FALSE(server.stopped());

  hog.clear();
  EXPECT_TRUE(testing::wait_until([&] { return server.held() == 3; }));
  end(child);
  ::close(connected[0]);
  ::close(connected[1]);
}

}  // namespace
}  // namespace corvanta
