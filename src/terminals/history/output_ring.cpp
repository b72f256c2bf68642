#include "terminals/history/output_ring.h"

#include <algorithm>

namespace corvanta {

OutputRing::OutputRing(std::size_t capacity) : capacity_(capacity) {}

void OutputRing::append(std::string_view bytes) {
  if (capacity_ == 0) return;
  if (bytes.size() >= capacity_) {
    assign(bytes);
    return;
  }
  if (buffer_.size() < capacity_) {
    // Still filling: the buffer is linear from offset 0. Its whole capacity
    // is taken at once: pages are only resident once written, whereas
    // growing by doubling would leave every smaller buffer behind as free
    // but resident memory in the allocator, and end at nearly twice the
    // capacity.
    if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
    std::size_t room = capacity_ - buffer_.size();
    std::size_t take = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, take));
    size_ = buffer_.size();
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
  }
  // Full: overwrite the oldest bytes, wrapping around.
  while (!bytes.empty()) {
    std::size_t chunk = std::min(bytes.size(), capacity_ - start_);
    std::copy(bytes.begin(), bytes.begin() + chunk, buffer_.begin() + start_);
    start_ = (start_ + chunk) % capacity_;
    bytes.remove_prefix(chunk);
  }
  size_ = capacity_;
}

void OutputRing::assign(std::string_view bytes) {
  if (bytes.size() > capacity_) bytes = bytes.substr(bytes.size() - capacity_);
  buffer_.assign(bytes);
  start_ = 0;
  size_ = buffer_.size();
}

std::string OutputRing::contents() const {
  if (buffer_.size() < capacity_ || start_ == 0) return buffer_;
  std::string out;
  out.reserve(size_);
  out.append(buffer_, start_, std::string::npos);
  out.append(buffer_, 0, start_);
  return out;
}

}  // namespace corvanta
