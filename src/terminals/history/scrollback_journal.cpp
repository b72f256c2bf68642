#include "terminals/history/scrollback_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/file_write.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "terminals/history/output_ring.h"

namespace corvanta {
namespace {

constexpr std::string_view kMagic{"CVOUT01\n", 8};
constexpr std::size_t kFrameHeaderBytes = 12;
constexpr std::uint64_t kLargestFrame = 1048576;
constexpr std::uint64_t kLargestJournal = 16777216;

bool journal_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail("could not inspect terminal scrollback journal: " + last_os_error());
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Cuts an existing journal back to `length` bytes; never creates one and
// never follows a symbolic link.
Status truncate_journal(const std::string& path, std::uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  int err = 0;
  if (!fd.valid()) {
    err = errno;
  } else if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
    err = errno;
  } else {
    err = full_flush(fd.get());
  }
  if (err != 0) return fail("could not repair terminal scrollback journal: " + os_error_text(err));
  return {};
}

// Writes every piece in order, going on after short writes; 0 or errno.
int write_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t next = 0;
  while (next < pieces.size()) {
    int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].iov_len) {
      left -= pieces[next].iov_len;
      ++next;
    }
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return 0;
}

// Flushes a directory, so that a file created in it survives a crash.
int flush_directory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return full_flush(fd.get());
}

// Reads an already opened journal whole, refusing to grow past the limit.
int read_all(int fd, std::string* contents) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    contents->append(buffer, static_cast<std::size_t>(n));
    if (contents->size() > kLargestJournal) return EFBIG;
  }
}

// Replays one journal file on top of `output`; returns the end of the last
// whole frame, which is short of the file's end when its tail was torn.
Result<std::size_t> replay_frames(std::string_view journal, std::string_view terminal_id,
                                  StoredOutput& output) {
  const std::string who = "terminal scrollback journal for " + std::string(terminal_id);
  OutputRing ring;
  ring.assign(output.bytes);
  std::uint64_t sequence = output.sequence;
  bool changed = false;
  std::size_t offset = kMagic.size();
  while (journal.size() - offset >= kFrameHeaderBytes) {
    std::uint64_t frame_sequence = get_le(journal, offset, 8);
    std::uint64_t length = get_le(journal, offset + 8, 4);
    if (length > kLargestFrame) return fail(who + " had an oversized frame");
    std::size_t data_at = offset + kFrameHeaderBytes;
    if (length > journal.size() - data_at) break;  // the last append was cut short
    if (frame_sequence > sequence) {
      if (frame_sequence != sequence + 1) return fail(who + " had a sequence gap");
      ring.append(journal.substr(data_at, length));
      sequence = frame_sequence;
      changed = true;
    }
    offset = data_at + length;
  }
  if (changed) {
    output.bytes = ring.contents();
    output.base64.reset();
  }
  output.sequence = sequence;
  return offset;
}

Status recover_one(const std::string& data_dir, const std::string& terminal_id,
                   std::map<std::string, StoredOutput>& output_store) {
  auto path = journal_path(data_dir, terminal_id);
  if (!path) return std::move(path).take_error();
  const std::string who = "terminal scrollback journal for " + terminal_id;

  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail("could not inspect terminal scrollback journal: " + last_os_error());
  }
  if (!S_ISREG(info.st_mode)) return fail(who + " was not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kLargestJournal) {
    return fail(who + " exceeded its recovery limit");
  }

  std::string journal;
  {
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail("could not read terminal scrollback journal: " + last_os_error());
    int err = read_all(fd.get(), &journal);
    if (err == EFBIG) return fail(who + " exceeded its recovery limit");
    if (err != 0) return fail("could not read terminal scrollback journal: " + os_error_text(err));
  }
  if (journal.empty()) return {};
  if (journal.size() < kMagic.size()) {
    if (kMagic.substr(0, journal.size()) != journal) return fail(who + " was malformed");
    return truncate_journal(*path, 0);  // the header itself was torn
  }
  if (std::string_view(journal).substr(0, kMagic.size()) != kMagic) {
    return fail(who + " was malformed");
  }

  StoredOutput output;
  if (auto found = output_store.find(terminal_id); found != output_store.end()) {
    output = found->second;
  }
  auto whole = replay_frames(journal, terminal_id, output);
  if (!whole) return std::move(whole).take_error();
  output_store[terminal_id] = std::move(output);
  if (*whole != journal.size()) return truncate_journal(*path, *whole);
  return {};
}

}  // namespace

Result<std::string> journal_path(const std::string& data_dir, std::string_view terminal_id) {
  bool safe = !terminal_id.empty() && terminal_id.size() <= 200;
  for (char c : terminal_id) safe = safe && journal_name_char(c);
  if (!safe) return fail("terminal ID was not safe for scrollback persistence");
  return data_dir + "/terminal-scrollback/" + std::string(terminal_id) + ".journal";
}

JournalWriter::JournalWriter(std::string data_dir, std::string terminal_id)
    : data_dir_(std::move(data_dir)), terminal_id_(std::move(terminal_id)) {}

void JournalWriter::use_generation(std::uint64_t generation) {
  if (generation == generation_) return;
  fd_.reset();
  generation_ = generation;
}

Status JournalWriter::open_file() {
  auto path = journal_path(data_dir_, terminal_id_);
  if (!path) return std::move(path).take_error();
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("could not open terminal scrollback journal: " + last_os_error());
  auto size = file_size(fd.get());
  if (!size) return std::move(size).take_error();
  fd_ = std::move(fd);
  size_ = *size;
  return {};
}

Result<std::uint64_t> JournalWriter::append(std::span<const std::string_view> chunks,
                                            std::uint64_t first_sequence) {
  for (std::string_view chunk : chunks) {
    if (chunk.size() >= (std::uint64_t{1} << 32)) {
      return fail("terminal output chunk exceeded its journal limit");
    }
  }
  if (!fd_.valid()) {
    if (auto opened = open_file(); !opened) return std::move(opened).take_error();
  }

  // Frames that are only partly written would make every later frame
  // unreadable at recovery, so a failed append is cut back off the file.
  const std::uint64_t intact = size_;
  auto cut_back = [&] {
    if (::ftruncate(fd_.get(), static_cast<off_t>(intact)) != 0) fd_.reset();
  };
  const bool created = intact == 0;
  if (created) {
    if (int err = write_all(fd_.get(), kMagic); err != 0) {
      cut_back();
      return fail("could not initialize terminal scrollback journal: " + os_error_text(err));
    }
  }
  // All frames go down as one write and one flush: the flush is what an
  // append costs, so output read in a burst shares one.
  // The headers are gathered beside the chunks, not copied with them: a
  // copy of every burst would cost each terminal memory as large as its
  // largest burst.
  headers_.clear();
  std::uint64_t sequence = first_sequence;
  std::size_t frames_size = 0;
  for (std::string_view chunk : chunks) {
    put_le(headers_, sequence++, 8);
    put_le(headers_, chunk.size(), 4);
    frames_size += kFrameHeaderBytes + chunk.size();
  }
  std::vector<iovec> pieces;
  pieces.reserve(2 * chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    pieces.push_back({headers_.data() + i * kFrameHeaderBytes, kFrameHeaderBytes});
    if (!chunks[i].empty()) {
      pieces.push_back({const_cast<char*>(chunks[i].data()), chunks[i].size()});
    }
  }
  int err = write_pieces(fd_.get(), pieces);
  if (err == 0) err = data_flush(fd_.get());
  // A new file's name must reach stable storage too, or a crash could lose
  // the whole file with the frames it held.
  if (err == 0 && created) err = flush_directory(data_dir_ + "/terminal-scrollback");
  if (err != 0) {
    cut_back();
    return fail("could not save live terminal scrollback: " + os_error_text(err));
  }
  // O_APPEND wrote everything at the end, so the size is known.
  size_ = (created ? kMagic.size() : intact) + frames_size;
  return size_;
}

Result<std::uint64_t> append_journal_frame(const std::string& data_dir,
                                           std::string_view terminal_id, std::string_view chunk,
                                           std::uint64_t sequence) {
  JournalWriter writer(data_dir, std::string(terminal_id));
  return writer.append(std::span<const std::string_view>(&chunk, 1), sequence);
}

Status recover_journals(const std::string& data_dir,
                        const std::map<std::string, TerminalRecord>& registry,
                        std::map<std::string, StoredOutput>& output_store) {
  for (const auto& [terminal_id, record] : registry) {
    if (auto recovered = recover_one(data_dir, terminal_id, output_store); !recovered) {
      return recovered;
    }
  }
  return {};
}

}  // namespace corvanta
