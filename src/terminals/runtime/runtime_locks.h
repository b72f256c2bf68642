// Proof that a lock of the terminal runtime is held: the functions that must
// run under one take it as a parameter, and the runtime's mutexes can be
// taken only by building one of these.
#pragma once

#include <mutex>
#include <optional>

namespace corvanta {

struct RuntimeState;

/// Proof that the caller holds the runtime's operation lock: functions that
/// must run under it take one. A stop lets it go for its waits
/// (`unlock_for_wait`) and takes it again before it touches the tables.
class OperationLock {
 public:
  explicit OperationLock(RuntimeState& runtime);
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  OperationLock(OperationLock&&) = default;

  void unlock_for_wait() { lock_.unlock(); }
  void lock_again() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Proof that the caller holds the principal lock, which keeps principal
/// binds and clears from overlapping; taken before the operation lock.
class PrincipalLock {
 public:
  explicit PrincipalLock(RuntimeState& runtime);
  PrincipalLock(const PrincipalLock&) = delete;
  PrincipalLock& operator=(const PrincipalLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

/// Proof that the caller holds the history save lock, which serialises
/// saves and the removal of journals; taken before any other lock except
/// the operation lock. Output readers never take it to journal, only to
/// checkpoint.
class SaveLock {
 public:
  explicit SaveLock(RuntimeState& runtime);
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  SaveLock(SaveLock&&) = default;

  /// The lock, unless another save holds it.
  static std::optional<SaveLock> try_take(RuntimeState& runtime);

 private:
  explicit SaveLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corvanta
