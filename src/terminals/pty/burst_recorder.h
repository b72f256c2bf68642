// Records a terminal's output on a thread of its own, so that the pump goes
// on reading while a burst is flushed to the journal: a flood then costs one
// flush per burst without the terminal's writer waiting for each flush.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanta {

/// Largest single read of the terminal, and so the largest chunk.
inline constexpr std::size_t kBurstReadSize = 8192;
/// A burst ends at this size, so output that pours in is recorded in
/// steps, not only when it stops.
inline constexpr std::size_t kBurstLimit = 1048576;

/// The chunks of reads that followed each other, back to back in one buffer
/// mapped once at its limit: a burst touches only the pages it reaches, and
/// `release_pages` gives back those beyond the first read's once the
/// terminal goes quiet, so an idle terminal holds no flood-sized memory
/// (freeing a heap buffer instead would leave it behind in the allocator).
/// They are kept while output pours in: faulting a megabyte of fresh pages
/// in for every burst halved a flood's speed.
/// Threads: used by one thread at a time, the pump or the recorder.
class Burst {
 public:
  Burst();
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  /// False when there was no memory for the buffer.
  bool mapped() const { return data_ != nullptr; }
  /// Room for one more read of `kBurstReadSize`.
  bool has_room() const { return mapped() && size_ + kBurstReadSize <= kBurstLimit; }
  bool empty() const { return chunks_.empty(); }
  /// Where the next read goes; `has_room` must hold.
  char* tail() { return data_ + size_; }
  /// Takes the `n` bytes just read into `tail` as the next chunk.
  void add(std::size_t n);
  std::span<const std::string_view> chunks() const { return chunks_; }
  void clear();
  /// Pages beyond the first read's were written since they were last given
  /// back.
  bool holds_pages() const { return touched_ > kBurstReadSize; }
  /// Gives those pages back; the burst must be empty.
  void release_pages();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t touched_ = 0;  // the most written since the pages were given back
  std::vector<std::string_view> chunks_;
};

/// Threads: the owner (a terminal's pump thread) alone calls every method;
/// the recorder thread, started by the constructor and joined by `finish`,
/// alone calls `on_output` and `returned`. A burst handed over belongs to
/// the recorder thread until `take_back` returns it; `lock_` guards only
/// the hand-over, never a recording.
class BurstRecorder {
 public:
  using OutputHandler = std::function<void(std::span<const std::string_view> chunks)>;

  /// `on_output` records one burst; `returned` runs after each burst was
  /// recorded and cleared, to wake the owner. When no thread can be
  /// started, bursts are recorded on the owner's thread inside `hand`.
  BurstRecorder(OutputHandler on_output, std::function<void()> returned);
  ~BurstRecorder();  // finish()
  BurstRecorder(const BurstRecorder&) = delete;
  BurstRecorder& operator=(const BurstRecorder&) = delete;

  /// Gives a filled burst to the recorder, which must hold none.
  void hand(Burst& burst);
  /// The burst handed over, once recorded and cleared; nullptr while it is
  /// still being recorded or when none was handed over.
  Burst* take_back();
  /// Waits until the burst it holds is recorded, then ends the thread.
  void finish();

 private:
  void run();

  OutputHandler on_output_;
  std::function<void()> returned_;
  std::mutex lock_;  // everything below
  std::condition_variable changed_;
  Burst* held_ = nullptr;      // handed over, not yet recorded
  Burst* recorded_ = nullptr;  // recorded, not yet taken back
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvanta
