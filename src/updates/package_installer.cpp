/*
 * Installs a package in three stages: unpack into a private staging directory, rename that to its
 * final name under "versions", then swing the "current" link. The order carries the guarantee,
 * because each stage is flushed or checked before the next makes it visible. install_package holds
 * a lock on "versions" while it works and removes its own leftovers when a stage up to the switch
 * fails. unpack treats the archive as hostile input and checks names, types, entry count and total
 * size as it reads. Cleaning out older versions comes last, and its errors do not fail the
 * installation.
 */
#include "updates/package_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/unique_fd.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFailed = "the package could not be installed: ";

Error install_error(std::string_view reason) { return fail(std::string(kFailed) + std::string(reason)); }

// `error` is an errno value passed by the caller, so a caller that cleans up first must save errno
// before doing so.
Error io_error(std::string_view what, const fs::path& path, int error) {
  return install_error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// `flags` is added to a read-only open: O_DIRECTORY makes the call fail if the path is not a
// directory. Flushing a directory is what makes the names created or renamed in it last through a
// crash.
Status fsync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return io_error("could not open", path, errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return io_error("could not flush", path, errno);
  }
  return {};
}

// An archive path made relative and checked: no absolute paths, no "..",
// nothing empty.
std::optional<fs::path> entry_path(std::string_view name) {
  // Rebuilds the name part by part: "./bin//tool" gives "bin/tool", and "./" gives an empty path.
  // "a/../b" is refused although it would stay inside. A leading slash simply disappears here, so
  // the caller has to test the raw name for it.
  fs::path out;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

// Lets unique_ptr free the reader on each of the early returns in unpack. The package descriptor
// stays open and remains the caller's.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the entries of the archive into `staging`, which exists and is
// empty. Only directories and regular files are accepted.
Status unpack(int package_fd, const fs::path& staging) {
  // libarchive reads from the descriptor's current offset, which may be anywhere after earlier use
  // of the package.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return install_error("could not read the package");
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), package_fd, 64 * 1024) != ARCHIVE_OK) {
    return install_error(std::string("it is not a tar archive: ") +
                         archive_error_string(reader.get()));
  }
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  std::set<fs::path> directories{staging};
  std::vector<char> buffer(64 * 1024);
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Stricter than libarchive requires: a header that yields only a warning also ends the
    // installation.
    if (status != ARCHIVE_OK) {
      return install_error(std::string("it is not a valid tar archive: ") +
                           archive_error_string(reader.get()));
    }
    // Directories count too. Entry 10000 is still accepted, and entry 10001 fails before anything
    // is created for it.
    if (++entries > kPackageEntryLimit) {
      return install_error("it holds more than " + std::to_string(kPackageEntryLimit) +
                           " entries");
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto relative = entry_path(name);
    if (!relative || name.starts_with('/')) {
      return install_error("it holds an entry outside its directory: " + name);
    }
    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so the type test alone would let it
    // through. Refusing links also means no later entry can be written through one to a place
    // outside staging.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG)) {
      return install_error("it holds an entry that is not a file or directory: " + name);
    }
    fs::path target = staging / *relative;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return io_error("could not create", target, ec.value());
      directories.insert(target);
      continue;
    }
    // An empty path is staging itself, which is fine for a directory entry such as "./" but cannot
    // be opened as a file.
    if (relative->empty()) return install_error("it holds a file without a name");
    // Archives need not list a directory before the files in it, so the parent is made on demand.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io_error("could not create", target.parent_path(), ec.value());
    directories.insert(target.parent_path());

    // Only the question "executable or not" is taken from the archive: 0700 becomes 0755 and 0600
    // becomes 0644. Setuid, setgid and group or world write bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return io_error("could not create", target, errno);
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return install_error(std::string("it is not a valid tar archive: ") +
                             archive_error_string(reader.get()));
      }
      if (n == 0) break;
      // Counts the bytes really produced, summed over all files, and not the sizes the headers
      // claim. The test comes before the write, so a highly compressed package cannot fill the
      // disk beyond the limit.
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > kPackageUnpackedSizeLimit) {
        return install_error("it unpacks to more than " +
                             std::to_string(kPackageUnpackedSizeLimit / (1024 * 1024)) + " MiB");
      }
      // write may take fewer bytes than asked, so the loop continues from where it stopped.
      for (la_ssize_t written = 0; written < n;) {
        ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return io_error("could not write", target, errno);
        written += w;
      }
    }
    // The mode given to open is reduced by the umask: with 077, 0755 would end up as 0700. fchmod
    // sets it exactly.
    if (::fchmod(out.get(), mode) != 0) return io_error("could not set the mode of", target, errno);
    while (::fsync(out.get()) != 0) {
      if (errno != EINTR) return io_error("could not flush", target, errno);
    }
  }

  // Checked on the unpacked result, so it holds however the archive spelled the path. lstat does
  // not follow a link, and the owner's execute bit is there only if the entry had some execute
  // bit.
  struct stat executable {};
  fs::path program = staging / std::string(kInstalledExecutable);
  if (::lstat(program.c_str(), &executable) != 0 || !S_ISREG(executable.st_mode) ||
      (executable.st_mode & S_IXUSR) == 0) {
    return install_error("it holds no " + std::string(kInstalledExecutable) + " executable");
  }
  // The files' contents are already flushed; this makes their names durable before the caller
  // renames the tree.
  for (const auto& directory : directories) {
    if (auto flushed = fsync_path(directory, O_DIRECTORY); !flushed) return flushed;
  }
  return {};
}

// The version directory "current" names, or empty.
std::string current_name(const fs::path& root) {
  // A link to "versions/1.2.0" gives "1.2.0". If "current" is missing or is not a link, the result
  // is empty and matches no directory during the cleanup.
  std::error_code ec;
  fs::path target = fs::read_symlink(root / "current", ec);
  return ec ? std::string() : target.filename().string();
}

// "<version>", or "<version>~N" when an earlier copy of it is kept.
std::string free_name(const fs::path& versions, std::string_view version) {
  // With "1.2.0" and "1.2.0~1" present the result is "1.2.0~2". parse_semantic_version accepts no
  // "~", so the suffix cannot be mistaken for another version. symlink_status makes a dangling
  // link count as taken. The answer stays true only while the caller holds the lock.
  std::string name(version);
  for (int n = 1; fs::exists(fs::symlink_status(versions / name)); ++n) {
    name = std::string(version) + "~" + std::to_string(n);
  }
  return name;
}

}  // namespace

Result<std::string> install_package(const InstallLocation& location, int package_fd,
                                    std::string_view version) {
  const fs::path root(location.root);
  const fs::path versions = root / "versions";
  // The version becomes one path component, so anything that would name another directory is
  // refused before the disk is touched.
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." ||
      version == "..") {
    return install_error("its version cannot name a directory");
  }

  // One installation at a time per root: the lock is the versions
  // directory's own, so that nothing is added to the installation.
  UniqueFd lock(::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.valid()) return io_error("could not open", versions, errno);
  // Without LOCK_NB this waits for another installation to finish; a signal only restarts the
  // wait.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_error("could not lock", versions, errno);
  }

  // Staging sits inside "versions" because rename cannot cross file systems. mkdtemp replaces the
  // X characters in the string itself, so the path is built only after the call.
  std::string staging_template = (versions / ".staging-XXXXXX").string();
  if (::mkdtemp(staging_template.data()) == nullptr) return io_error("could not create", versions, errno);
  const fs::path staging(staging_template);
  std::error_code ignored;
  if (auto unpacked = unpack(package_fd, staging); !unpacked) {
    fs::remove_all(staging, ignored);
    return std::move(unpacked).take_error();
  }

  // The new version appears whole under its own name.
  const std::string name = free_name(versions, version);
  const fs::path installed = versions / name;
  if (::rename(staging.c_str(), installed.c_str()) != 0) {
    // remove_all may change errno, so the cause is saved first.
    int error = errno;
    fs::remove_all(staging, ignored);
    return io_error("could not rename", staging, error);
  }
  // The new directory's name must be on disk before "current" points to it, or a crash could leave
  // the link dangling.
  if (auto flushed = fsync_path(versions, O_DIRECTORY); !flushed) {
    fs::remove_all(installed, ignored);
    return std::move(flushed).take_error();
  }

  // Then "current" moves over to it in one rename.
  const std::string previous = current_name(root);
  const fs::path link = root / (".current-" + name);
  // An interrupted run may have left this link, and symlink fails when the name exists.
  fs::remove(link, ignored);
  // symlink cannot replace an existing link, but rename does so atomically, so a reader of
  // "current" finds either the old target or the new one. The target is relative, which keeps it
  // valid if the root is moved.
  if (::symlink(("versions/" + name).c_str(), link.c_str()) != 0 ||
      ::rename(link.c_str(), (root / "current").c_str()) != 0) {
    int error = errno;
    fs::remove(link, ignored);
    fs::remove_all(installed, ignored);
    return io_error("could not switch to", installed, error);
  }
  (void)fsync_path(root, O_DIRECTORY);

  // Older versions go; the running one stays until the new one has started.
  const std::string running = fs::path(location.running_dir).filename().string();
  // With "1.3.0" new, "1.2.0" previous and "1.1.0" running, those three stay and "1.0.0" goes.
  // Staging directories left by interrupted runs go too; the lock ensures that none of them is in
  // use.
  for (const auto& old : fs::directory_iterator(versions, ignored)) {
    std::string old_name = old.path().filename().string();
    if (old_name == name || old_name == running || old_name == previous) continue;
    fs::remove_all(old.path(), ignored);
  }
  // The directory may end in "~N", so its name is not always the version.
  return installed.string();
}

}  // namespace corvanta
