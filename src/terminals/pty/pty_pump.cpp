#include "terminals/pty/pty_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/system_error.h"
#include "terminals/pty/burst_recorder.h"
#include "terminals/pty/pseudo_terminal.h"

namespace corvanta {
namespace {

// One write takes at most this much of the queue, so that the queue lock
// is never held for long.
constexpr std::size_t kWriteSize = 65536;

// Reads what the terminal has ready into `burst`, one chunk per read, while
// the burst has room; true once the terminal reported end of stream or an
// error.
bool read_burst(int master, Burst& burst) {
  while (burst.has_room()) {
    ssize_t n = ::read(master, burst.tail(), kBurstReadSize);
    int err = errno;
    if (n > 0) {
      burst.add(static_cast<std::size_t>(n));
    } else if (n < 0 && err == EINTR) {
      continue;
    } else {
      return n == 0 || err != EAGAIN;
    }
  }
  return false;
}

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
  // The pump reads into one burst while the recorder flushes the other.
  Burst bursts[2];
  Burst* filling = &bursts[0];
  Burst* spare = &bursts[1];  // nullptr while the recorder holds it
  BurstRecorder recorder(on_output, [this] { wake(); });
  const bool mapped = bursts[0].mapped() && bursts[1].mapped();  // else no memory to read into
  while (mapped) {
    if (spare == nullptr) spare = recorder.take_back();
    // An idle recorder gets what was read at once, so a lone echo waits
    // for its own flush and nothing else.
    if (spare != nullptr && !filling->empty()) {
      recorder.hand(*filling);
      filling = std::exchange(spare, nullptr);
    }
    bool has_input;
    {
      std::lock_guard lock(lock_);
      if (stop_) break;
      has_input = !queue_.empty();
    }
    // With both bursts taken the terminal is not read, and its writer waits
    // in the kernel, until the recorder hands one back and wakes the pump.
    const bool room = filling->has_room();
    const short events = static_cast<short>((room ? POLLIN : 0) | (has_input ? POLLOUT : 0));
    pollfd fds[2] = {{events != 0 ? master : -1, events, 0}, {wake_.get(), POLLIN, 0}};
    // Both bursts at home and nothing read: before waiting, look once
    // whether the terminal has gone quiet, and if so give back the pages a
    // flood left in the bursts.
    const bool idle = spare != nullptr && filling->empty();
    const bool keeps_pages = idle && (filling->holds_pages() || spare->holds_pages());
    const int ready = ::poll(fds, 2, keeps_pages ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      filling->release_pages();
      spare->release_pages();
      continue;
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
    if (room && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (read_burst(master, *filling)) break;  // EIO once every holder of the terminal has gone
    }
  }
  {
    // Closing the master ends whatever still holds the terminal: a process
    // that left the session's group gets EIO and a hang-up, not an audience.
    std::lock_guard fd(fd_lock_);
    master_.reset();
  }
  // Everything read is recorded, in order, before the end is reported.
  recorder.finish();
  if (!filling->empty()) on_output(filling->chunks());
  on_end();
  std::lock_guard lock(lock_);
  ended_ = true;
  queue_.clear();
  changed_.notify_all();
}

}  // namespace corvanta
