#include "terminals/runtime/pty_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "terminals/runtime/pseudo_terminal.h"

namespace corvanta {
namespace {

constexpr std::size_t kReadSize = 8192;
// A burst ends when the terminal has nothing more ready or at this size,
// so output that pours in is shown in steps, not only when it stops.
constexpr std::size_t kBurstLimit = 1048576;
// What a burst buffer keeps of its pages between bursts.
constexpr std::size_t kKeptBurstBytes = kReadSize;
// One write takes at most this much of the queue, so that the queue lock
// is never held for long.
constexpr std::size_t kWriteSize = 65536;

}  // namespace

PtyPump::PtyPump(UniqueFd master)
    : master_(std::move(master)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = ::fcntl(master_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK);
}

PtyPump::~PtyPump() = default;

void PtyPump::start(OutputHandler on_output, EndHandler on_end) {
  {
    std::lock_guard lock(lock_);
    on_output_ = std::move(on_output);
    on_end_ = std::move(on_end);
    started_ = true;
  }
  std::thread([this] { run(); }).detach();
}

void PtyPump::wake() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

Status PtyPump::send(std::string_view bytes) {
  {
    std::lock_guard lock(lock_);
    if (!write_error_.empty()) return fail("could not write to terminal: " + write_error_);
    if (stop_ || ended_) return fail("terminal is not running");
    if (queue_.size() + bytes.size() > kInputQueueCapacity) {
      return fail(
          "terminal input is backed up: the program in this terminal is not reading its input");
    }
    queue_.append(bytes);
  }
  wake();
  return {};
}

int PtyPump::resize(std::uint16_t rows, std::uint16_t cols) {
  return with_master([&](int master) { return resize_pseudo_terminal(master, rows, cols); });
}

int PtyPump::with_master(const std::function<int(int master)>& use) {
  std::lock_guard lock(fd_lock_);
  if (!master_.valid()) return EBADF;
  return use(master_.get());
}

void PtyPump::end() {
  std::unique_lock lock(lock_);
  if (!started_) {
    ended_ = true;
    lock.unlock();
    std::lock_guard fd(fd_lock_);
    master_.reset();
    return;
  }
  stop_ = true;
  wake();
  changed_.wait(lock, [&] { return ended_; });
}

bool PtyPump::ended() {
  std::lock_guard lock(lock_);
  return ended_;
}

bool PtyPump::read_burst(int master, char* burst, std::vector<std::size_t>& ends) {
  ends.clear();
  std::size_t size = 0;
  while (size + kReadSize <= kBurstLimit) {
    ssize_t n = ::read(master, burst + size, kReadSize);
    int err = errno;
    if (n > 0) {
      size += static_cast<std::size_t>(n);
      ends.push_back(size);
    } else if (n < 0 && err == EINTR) {
      continue;
    } else {
      return n == 0 || err != EAGAIN;
    }
  }
  return false;
}

void PtyPump::run() {
  // The handlers keep the session alive while the thread runs; they are the
  // last thing the thread lets go, and nothing of `this` is touched after.
  OutputHandler on_output;
  EndHandler on_end;
  {
    std::lock_guard lock(lock_);
    on_output = std::move(on_output_);
    on_end = std::move(on_end_);
  }
  const int master = master_.get();
  // Mapped once at its limit: a burst touches only the pages it reaches,
  // and those beyond the first few go back to the system after a large
  // one, so an idle terminal holds no flood-sized memory (freeing a heap
  // buffer instead would leave it behind in the allocator).
  void* mapped = ::mmap(nullptr, kBurstLimit, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* burst = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  std::vector<std::size_t> ends;  // where each chunk of the burst ends
  std::vector<std::string_view> chunks;
  for (;;) {
    bool has_input;
    {
      std::lock_guard lock(lock_);
      if (stop_) break;
      has_input = !queue_.empty();
    }
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (has_input ? POLLOUT : 0)), 0},
                     {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard lock(lock_);
      std::size_t size = std::min(queue_.size(), kWriteSize);
      ssize_t n = size == 0 ? 0 : ::write(master, queue_.data(), size);
      if (n > 0) {
        queue_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_error_ = last_os_error();
        queue_.clear();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (burst == nullptr) break;  // no memory to read into
      bool finished = read_burst(master, burst, ends);
      chunks.clear();
      std::size_t start = 0;
      for (std::size_t end : ends) {
        chunks.emplace_back(burst + start, end - start);
        start = end;
      }
      if (!chunks.empty()) on_output(chunks);
      if (start > kKeptBurstBytes) {
        ::madvise(burst + kKeptBurstBytes, kBurstLimit - kKeptBurstBytes, MADV_DONTNEED);
      }
      if (finished) break;  // EIO once every holder of the terminal has gone
    }
  }
  if (burst != nullptr) ::munmap(burst, kBurstLimit);
  {
    // Closing the master ends whatever still holds the terminal: a process
    // that left the session's group gets EIO and a hang-up, not an audience.
    std::lock_guard fd(fd_lock_);
    master_.reset();
  }
  on_end();
  std::lock_guard lock(lock_);
  ended_ = true;
  queue_.clear();
  changed_.notify_all();
}

}  // namespace corvanta
