#include "terminals/pty/burst_recorder.h"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>

namespace corvanta {
namespace {

// What a burst buffer keeps of its pages between bursts: enough for a
// keystroke's echo without touching a fresh page.
constexpr std::size_t kKeptBurstBytes = kBurstReadSize;

}  // namespace

Burst::Burst() {
  void* memory =
      ::mmap(nullptr, kBurstLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) data_ = static_cast<char*>(memory);
  chunks_.reserve(kBurstLimit / kBurstReadSize);
}

Burst::~Burst() {
  if (data_ != nullptr) ::munmap(data_, kBurstLimit);
}

void Burst::add(std::size_t n) {
  chunks_.emplace_back(data_ + size_, n);
  size_ += n;
  touched_ = std::max(touched_, size_);
}

void Burst::clear() {
  size_ = 0;
  chunks_.clear();
}

void Burst::release_pages() {
  if (touched_ > kKeptBurstBytes) {
    ::madvise(data_ + kKeptBurstBytes, kBurstLimit - kKeptBurstBytes, MADV_DONTNEED);
  }
  touched_ = 0;
}

BurstRecorder::BurstRecorder(OutputHandler on_output, std::function<void()> returned)
    : on_output_(std::move(on_output)), returned_(std::move(returned)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Recording inline is slower, never wrong.
  }
}

BurstRecorder::~BurstRecorder() { finish(); }

void BurstRecorder::hand(Burst& burst) {
  if (!thread_.joinable()) {
    on_output_(burst.chunks());
    burst.clear();
    std::lock_guard lock(lock_);
    recorded_ = &burst;
    return;
  }
  {
    std::lock_guard lock(lock_);
    held_ = &burst;
  }
  changed_.notify_one();
}

Burst* BurstRecorder::take_back() {
  std::lock_guard lock(lock_);
  Burst* burst = recorded_;
  recorded_ = nullptr;
  return burst;
}

void BurstRecorder::finish() {
  {
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BurstRecorder::run() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [&] { return held_ != nullptr || stop_; });
    // A held burst is recorded even when asked to stop: it was read, so
    // it must reach the journal and the subscribers.
    if (held_ == nullptr) return;
    Burst& burst = *held_;
    lock.unlock();
    on_output_(burst.chunks());
    burst.clear();
    lock.lock();
    held_ = nullptr;
    recorded_ = &burst;
    lock.unlock();
    returned_();
    lock.lock();
  }
}

}  // namespace corvanta
