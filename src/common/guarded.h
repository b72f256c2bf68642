// A value that can be reached only through a lock on its own mutex, so the
// compiler, not a comment, keeps every access under the lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace corvanta {

template <class T>
class Guarded {
 public:
  /// The value with its mutex held; the lock ends with this object.
  class Locked {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

    /// Waits on `changed` with the mutex let go, until `ready()` holds.
    template <class Ready>
    void wait(std::condition_variable& changed, Ready ready) {
      changed.wait(lock_, ready);
    }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace corvanta
