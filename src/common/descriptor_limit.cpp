/*
 * Raises this process's soft descriptor limit, tells when a descriptor falls in the reserved top
 * share, and gives children the earlier limit back. The functions share `original_soft`, whose
 * RLIM_INFINITY value turns both restore functions into no-ops.
 */
#include "common/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace corvanta {
namespace {

// The soft limit before raise_descriptor_limit; RLIM_INFINITY when never raised.
std::atomic<rlim_t> original_soft{RLIM_INFINITY};

}  // namespace

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      rlim_t unset = RLIM_INFINITY;
      // Stores only over the unset marker, so the first recorded limit is kept.
      original_soft.compare_exchange_strong(unset, before);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // -1 covers both an unlimited soft limit and, above, a failed query.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

bool in_descriptor_reserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t soft = limit.rlim_cur;
  // A tiny limit (a user's ulimit) still leaves most descriptors usable.
  const rlim_t reserve = std::min(static_cast<rlim_t>(kDescriptorReserve), soft / 4);
  // With a soft limit of 1024 the reserve is 128 and starts at 896; with 256 it is 64 and starts
  // at 192.
  return static_cast<rlim_t>(fd) >= soft - reserve;
}

void restore_descriptor_limit_in_child() {
  const rlim_t before = original_soft.load(std::memory_order_relaxed);
  if (before == RLIM_INFINITY) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void restore_descriptor_limit_of(pid_t child) {
  const rlim_t before = original_soft.load(std::memory_order_relaxed);
  if (before == RLIM_INFINITY) return;
  rlimit limit{};
  // Reads the child's limits first so that its hard limit is written back unchanged.
  if (::prlimit(child, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
  limit.rlim_cur = before;
  ::prlimit(child, RLIMIT_NOFILE, &limit, nullptr);
}

}  // namespace corvanta
