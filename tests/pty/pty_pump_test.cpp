#include "terminals/pty/pty_pump.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "terminals/pty/burst_recorder.h"
#include "terminals/pty/pseudo_terminal.h"
#include "test_support.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Far more than a pseudo-terminal buffers (about 64 KiB), less than a burst.
constexpr std::size_t kFloodBytes = 640 * 1024;

// What the pump gave its handlers. Every burst waits in `on_output` until
// `release`, like a flush that takes its time; before that the recorder can
// hold only the first one.
class Recording {
 public:
  PtyPump::OutputHandler on_output() {
    return [this](std::span<const std::string_view> chunks) {
      std::unique_lock lock(lock_);
      if (recording_ || ended_) misordered_ = true;
      recording_ = true;
      for (std::string_view chunk : chunks) {
        if (chunk.size() > 8192) oversized_ = true;
        bytes_.append(chunk);
      }
      ++bursts_;
      changed_.wait(lock, [&] { return released_; });
      recording_ = false;
    };
  }
  PtyPump::EndHandler on_end() {
    return [this] {
      std::lock_guard lock(lock_);
      if (recording_) misordered_ = true;
      ended_ = true;
    };
  }
  void release() {
    {
      std::lock_guard lock(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

  int bursts() {
    std::lock_guard lock(lock_);
    return bursts_;
  }
  std::string bytes() {
    std::lock_guard lock(lock_);
    return bytes_;
  }
  bool ended() {
    std::lock_guard lock(lock_);
    return ended_;
  }
  // Bursts overlapped, or one came after the end.
  bool misordered() {
    std::lock_guard lock(lock_);
    return misordered_;
  }
  bool oversized() {
    std::lock_guard lock(lock_);
    return oversized_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string bytes_;
  int bursts_ = 0;
  bool recording_ = false;
  bool released_ = false;
  bool ended_ = false;
  bool misordered_ = false;
  bool oversized_ = false;
};

// Lets a failed test end its pump before the pump goes away.
struct EndAtExit {
  ~EndAtExit() {
    recording.release();
    pump.end();
  }
  Recording& recording;
  PtyPump& pump;
};

// A pseudo-terminal that passes bytes through unchanged; the test writes
// on its slave side as a program would.
PseudoTerminal raw_terminal() {
  auto terminal = open_pseudo_terminal(24, 80);
  EXPECT_TRUE(terminal) << terminal.error();
  termios mode{};
  EXPECT_EQ(::tcgetattr(terminal->slave.get(), &mode), 0);
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(terminal->slave.get(), TCSANOW, &mode), 0);
  return std::move(terminal).value();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "write failed: errno " << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes whose order shows: a chunk lost, repeated or swapped changes them.
std::string flood(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
  return bytes;
}

std::size_t entries(const char* dir) {
  std::size_t count = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

// The writer floods the terminal on a thread of its own; `done` once every
// byte was taken by the terminal.
class Writer {
 public:
  Writer(int fd, std::string bytes)
      : bytes_(std::move(bytes)), thread_([this, fd] {
          write_all(fd, bytes_);
          done_ = true;
        }) {}
  ~Writer() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::string bytes_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Pages of [at, at + size) in memory now.
std::size_t resident_pages(char* at, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  if (::mincore(at, size, pages.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

// A flood's pages stay in a burst from one burst to the next (faulting a
// megabyte in again for each halved a flood's speed) and go back when the
// pump asks, once the terminal is quiet; the first read's stay for echoes.
TEST(Burst, KeepsAFloodsPagesUntilTheyAreReleased) {
  Burst burst;
  ASSERT_TRUE(burst.mapped());
  char* const start = burst.tail();
  while (burst.has_room()) {
    std::memset(burst.tail(), 'x', kBurstReadSize);
    burst.add(kBurstReadSize);
  }
  burst.clear();
  EXPECT_TRUE(burst.holds_pages());
  char* const beyond = start + kBurstReadSize;
  const std::size_t size = kBurstLimit - kBurstReadSize;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(beyond, size), size / page);

  burst.release_pages();
  EXPECT_FALSE(burst.holds_pages());
  EXPECT_EQ(resident_pages(beyond, size), 0u);
  EXPECT_EQ(resident_pages(start, kBurstReadSize), kBurstReadSize / page);
}

// A pump whose recorder holds its first burst, "first", until released.
struct HeldFirstBurst {
  HeldFirstBurst() {
    pump.start(recording.on_output(), recording.on_end());
    write_all(terminal.slave.get(), "first");
    held = wait_until([&] { return recording.bursts() == 1; });
  }
  PseudoTerminal terminal = raw_terminal();
  Recording recording;
  PtyPump pump{std::move(terminal.master)};
  EndAtExit guard{recording, pump};
  bool held = false;
};

TEST(PtyPump, KeepsReadingWhileABurstIsRecordedAndDeliversAllInOrder) {
  HeldFirstBurst setup;
  ASSERT_TRUE(setup.held);
  PseudoTerminal& terminal = setup.terminal;
  Recording& recording = setup.recording;
  const std::string rest = flood(kFloodBytes);
  bool writer_finished;
  {
    Writer writer(terminal.slave.get(), rest);
    writer_finished = wait_until([&] { return writer.done(); });
    EXPECT_EQ(recording.bursts(), 1);
    recording.release();
  }
  EXPECT_TRUE(writer_finished) << "the program stalled while the first burst was recorded";

  ASSERT_TRUE(wait_until([&] { return recording.bytes().size() == 5 + rest.size(); }));
  terminal.slave.reset();  // end of stream
  ASSERT_TRUE(wait_until([&] { return recording.ended(); }));
  EXPECT_TRUE(recording.bytes() == "first" + rest);
  EXPECT_FALSE(recording.misordered());
  EXPECT_FALSE(recording.oversized());
}

TEST(PtyPump, EndDuringARecordingClosesAtOnceAndKeepsWhatWasRead) {
  const std::size_t fds_before = entries("/proc/self/fd");
  // A sanitizer's runtime may start a helper thread of its own with the
  // process's first thread; let it do so before counting.
  std::thread([] {}).join();
  const std::size_t threads_before = entries("/proc/self/task");
  {
    HeldFirstBurst setup;
    ASSERT_TRUE(setup.held);
    PseudoTerminal& terminal = setup.terminal;
    Recording& recording = setup.recording;
    PtyPump& pump = setup.pump;
    const std::string rest = flood(kFloodBytes);
    {
      Writer writer(terminal.slave.get(), rest);
      bool read_all = wait_until([&] {
        return writer.done() && pump.with_master([](int master) {
          int waiting = 0;
          ::ioctl(master, FIONREAD, &waiting);
          return waiting;
        }) == 0;
      });
      if (!read_all) recording.release();  // so that the writer can finish
      ASSERT_TRUE(read_all);
    }

    auto ended = std::async(std::launch::async, [&] { pump.end(); });
    // The master closes without waiting for the recording: a program still
    // on the terminal is cut off at once.
    bool cut_off = wait_until([&] {
      pollfd slave{terminal.slave.get(), POLLIN, 0};
      return ::poll(&slave, 1, 0) == 1 && (slave.revents & POLLHUP);
    });
    EXPECT_TRUE(cut_off);
    EXPECT_FALSE(recording.ended());
    recording.release();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "end() deadlocked";

    EXPECT_TRUE(recording.ended());
    EXPECT_TRUE(pump.ended());
    EXPECT_FALSE(recording.misordered());
    // What the terminal held in its own buffer when the end came may go;
    // nothing the pump had read.
    const std::string expected = "first" + rest;
    const std::string got = recording.bytes();
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "output out of order";
    EXPECT_GE(got.size(), expected.size() - 68 * 1024);
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(wait_until([&] { return entries("/proc/self/task") == threads_before; }))
      << "a thread outlived its pump";
}

}  // namespace
}  // namespace corvanta
