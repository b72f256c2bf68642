#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/system_error.h"

namespace corvanta {

int full_flush(int fd) {
#ifdef __APPLE__
  while (fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return errno;
  }
#else
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
#endif
  return 0;
}

int data_flush(int fd) {
#ifdef __APPLE__
  return full_flush(fd);
#else
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_file(const std::string& path, std::string* contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  contents->clear();
  // Read straight into the string, sized from the file once (one byte
  // more, so that the end shows without growing it): a history of tens of
  // MiB would otherwise be copied over and over as it grows. A file that
  // grows meanwhile is still read to its end.
  struct stat info {};
  std::size_t size = 4096;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    size = std::max(size, static_cast<std::size_t>(info.st_size) + 1);
  }
  contents->resize(size);
  std::size_t length = 0;
  for (;;) {
    if (length == contents->size()) contents->resize(2 * length);
    ssize_t n = ::read(fd, contents->data() + length, contents->size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      contents->clear();
      return err;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  contents->resize(length);
  return 0;
}

bool write_file_atomically(const std::string& path, std::string_view bytes,
                           WriteFailure* failure) {
  return write_file_atomically(path, std::span<const std::string_view>(&bytes, 1), failure);
}

bool write_file_atomically(const std::string& path, std::span<const std::string_view> pieces,
                           WriteFailure* failure) {
  const std::string temporary = path + ".tmp";
  // Always a new file: whatever sits at the temporary name (a leftover of a
  // crash, or a link planted to make us write elsewhere) is removed, never
  // opened or followed.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) {
    fd = ::open(temporary.c_str(), flags, 0600);
  }
  if (fd < 0) {
    *failure = {WriteStage::prepare, last_os_error()};
    return false;
  }
  // The umask may have taken bits away; the mode must be exactly owner-only.
  if (::fchmod(fd, 0600) != 0) {
    int chmod_err = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    *failure = {WriteStage::prepare, os_error_text(chmod_err)};
    return false;
  }
  int err = 0;
  for (std::string_view piece : pieces) {
    if (err == 0) err = write_all(fd, piece);
  }
  if (err == 0) err = full_flush(fd);
  if (err != 0) {
    ::close(fd);
    *failure = {WriteStage::write, os_error_text(err)};
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int rename_err = errno;
    ::close(fd);
    *failure = {WriteStage::commit, os_error_text(rename_err)};
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace corvanta
