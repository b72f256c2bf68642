// Files that must never be half-written: a temporary sibling created 0600,
// flushed to stable storage, then renamed over the target.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// Which step of an atomic write failed; callers turn it into their message.
enum class WriteStage { prepare, write, commit };

struct WriteFailure {
  WriteStage stage;
  std::string error;  // the operating system's error text
};

/// Writes `bytes` to "{path}.tmp" (always a new file, mode 0600: anything
/// already there, a symbolic link included, is removed first and never
/// followed), flushes it to stable storage and renames it onto `path`. On
/// failure the previous file at `path` is untouched.
bool write_file_atomically(const std::string& path, std::string_view bytes,
                           WriteFailure* failure);

/// The same for a file given as pieces written one after another, so that
/// large parts need not be copied into one buffer first.
bool write_file_atomically(const std::string& path, std::span<const std::string_view> pieces,
                           WriteFailure* failure);

/// Flushes a file descriptor to stable storage, retrying when interrupted.
/// Returns 0 or an errno value.
int full_flush(int fd);

/// Flushes a file's data, and what reading it back needs (its size), to
/// stable storage; cheaper than `full_flush` for a file that only grows.
/// Returns 0 or an errno value.
int data_flush(int fd);

/// Writes all of `bytes`, retrying short writes and EINTR. Returns 0 or errno.
int write_all(int fd, std::string_view bytes);

/// Reads a whole file. Returns 0, ENOENT when absent, or another errno value.
int read_file(const std::string& path, std::string* contents);

}  // namespace corvanta
