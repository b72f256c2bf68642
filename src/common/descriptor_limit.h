// How many files the app may hold open, and the share that network
// connections may never take.
//
// The windowed application raises its soft RLIMIT_NOFILE to the hard limit
// at start-up. Connections accepted by its listeners are kept below the top
// `kDescriptorReserve` descriptors, so that however many peers connect, the
// scrollback journals and the history can still open their files.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace corvanta {

inline constexpr int kDescriptorReserve = 128;

/// Raises the soft descriptor limit to the hard one and remembers the old
/// soft limit for children (restore_descriptor_limit_in_child). Call once,
/// early, on the main thread. Returns the soft limit now in force.
long raise_descriptor_limit();

/// True when `fd` lies in the reserve: a connection holding it would leave
/// fewer than kDescriptorReserve descriptors (a quarter of a smaller limit)
/// for files. Descriptors are
/// handed out lowest first, so a number this high means the rest are taken.
bool in_descriptor_reserve(int fd);

/// Puts back the soft limit the process started with, so that programs
/// started from here (agents, shells) see the limit they expect; some use
/// select() or close every descriptor up to the limit. Async-signal-safe:
/// for a child between fork and exec. Does nothing unless the limit was raised.
void restore_descriptor_limit_in_child();

/// The same for a child already started (with posix_spawn, which offers no
/// step between fork and exec); the child may run briefly with the raised
/// limit, which only lets it open more.
void restore_descriptor_limit_of(pid_t child);

}  // namespace corvanta
