// Keeps the newest bytes of a terminal's output, up to a fixed capacity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta {

/// Scrollback kept per terminal, live and stored.
inline constexpr std::size_t kScrollbackLimit = 1048576;

class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity = kScrollbackLimit);

  /// Appends `bytes`, dropping the oldest bytes beyond the capacity.
  void append(std::string_view bytes);

  /// Replaces the contents (keeping the newest bytes when too long).
  void assign(std::string_view bytes);

  /// The bytes in order, oldest first.
  std::string contents() const;

  std::size_t size() const { return size_; }

 private:
  std::string buffer_;  // grows to the capacity, then wraps
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

}  // namespace corvanta
