/*
 * Makes one process the running instance for a data directory and passes later starts' arguments
 * to it. A file lock decides the role: the process that gets it binds the Unix socket and starts a
 * listening thread, while one that finds it taken connects, sends its arguments and waits for a
 * one-byte answer. The thread puts each received list in a queue and hands it to the handler once
 * one is set. A pipe wakes the thread when the handler changes or the instance is being destroyed.
 * The lock is held until after the socket file is removed.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace corvanta::shell {
namespace {

// A whole argument list, framed as a 4-byte big-endian length and then each
// argument as a 4-byte length and its bytes. Arguments are bytes, not text,
// so nothing here requires them to be UTF-8.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// Sent once a list is in the running instance's queue. The starting instance takes any other byte,
// or none, as a failure.
constexpr char kReceived = 'A';
// Connections are served one at a time, so this is longer than the read time-out: a start that
// queues behind one silent connection can still get its answer.
constexpr int kAnswerTimeoutSeconds = 5;  // for the starting instance
constexpr int kReadTimeoutSeconds = 2;    // for the running one, per connection
constexpr int kClaimAttempts = 200;       // the lock holder is between locking and listening
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

// Most significant byte first: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint32_t get_u32(const char* bytes) {
  std::uint32_t value = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
  // be sign-extended and overwrite the bits already gathered.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// {"a", "bc"} gives a body of 4+1+4+2 = 11 bytes and a message of 15. The limit covers the body
// with its inner lengths, not the outer one, and matches the check in serve_one. An empty list is
// a valid message with length 0.
std::optional<std::string> encode_arguments(const std::vector<std::string>& args) {
  std::string body;
  for (const auto& arg : args) {
    put_u32(body, static_cast<std::uint32_t>(arg.size()));
    body += arg;
    if (body.size() > kMaxMessageBytes) return std::nullopt;
  }
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

// Strict inverse of the body built by encode_arguments: a cut-off length or argument rejects the
// whole list. An empty body gives an empty list, and a zero length gives an empty argument.
std::optional<std::vector<std::string>> decode_arguments(std::string_view body) {
  std::vector<std::string> args;
  while (!body.empty()) {
    if (body.size() < 4) return std::nullopt;
    std::uint32_t length = get_u32(body.data());
    body.remove_prefix(4);
    // Compared with what is left after the length itself, so a false length cannot reach past the
    // body.
    if (length > body.size()) return std::nullopt;
    args.emplace_back(body.substr(0, length));
    body.remove_prefix(length);
  }
  return args;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; without it SIGPIPE would end the process by default.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream, an error or
// the socket's receive time-out.
bool receive_exactly(int fd, char* out, std::size_t size) {
  // A size of 0 succeeds without touching the socket, which is how the body of an empty argument
  // list is read.
  while (size > 0) {
    ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The limit applies to each single send or receive call, not to a whole message.
void set_timeouts(int fd, int seconds) {
  timeval timeout{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// The kernel supplies the peer's credentials, so the other process cannot simply state a user id.
// If they cannot be read, the peer counts as foreign.
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == geteuid();
}

// The socket's address. A path too long for sun_path is reached through
// the directory's descriptor instead ("/proc/self/fd/{fd}/...").
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  UniqueFd directory;  // kept open while the address is in use
};

// Returns nothing only when the directory cannot be opened. The caller must keep the result for as
// long as it uses the address, because the short path goes through the descriptor held in it.
std::optional<SocketAddress> socket_address(const std::string& data_dir) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::string path = SingleInstance::socket_path(data_dir);
  // Uses >= because the terminating zero needs a byte too: with Linux's 108-byte sun_path, 107
  // characters is the longest direct path.
  if (path.size() >= sizeof(result.address.sun_path)) {
    result.directory.reset(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!result.directory.valid()) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(result.directory.get()) + "/" + kSocketName;
  }
  path.copy(result.address.sun_path, sizeof(result.address.sun_path) - 1);
  // Counts the terminating zero, which is already there because the structure starts zeroed. With
  // a 2-byte family field, a 20-character path gives 23.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

Error handover_failure(std::string_view reason) {
  return fail("could not hand over to the running instance: " + std::string(reason));
}

// The listener's user is checked before anything is sent, so arguments do not reach another user's
// process. Success means the list was queued there, not that its handler has run.
Result<std::monostate> hand_over(int fd, const std::vector<std::string>& args) {
  if (!peer_is_this_user(fd)) return handover_failure("its socket belongs to another user");
  auto message = encode_arguments(args);
  if (!message) return handover_failure("the arguments are too long");
  if (!send_all(fd, *message)) return handover_failure(last_os_error());
  char answer = 0;
  if (!receive_exactly(fd, &answer, 1) || answer != kReceived) {
    return handover_failure("it did not confirm receipt");
  }
  return std::monostate{};
}

void short_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

// State shared by the owner and the listening thread. The descriptors and the path are set before
// the thread starts and stay unchanged until it is joined; what changes later is guarded by the
// mutex. instance_lock is the first member and so is destroyed last, after the listener is closed.
struct SingleInstance::Impl {
  UniqueFd instance_lock;  // flock held for the instance's life: the socket is ours while it is held
  std::string socket_path;
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;

  std::mutex mutex;
  bool stopping = false;                              // guarded by mutex
  std::function<void(std::vector<std::string>)> handler;  // guarded by mutex
  std::deque<std::vector<std::string>> pending;       // guarded by mutex

  // Only the pipe becoming readable matters, not the byte. If the pipe is full the write fails and
  // the loop ends, which is fine since the thread already has something to wake it.
  void wake() {
    char byte = 0;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Hands what has arrived to the handler, in order, on this thread.
  void deliver() {
    while (true) {
      std::function<void(std::vector<std::string>)> current;
      std::vector<std::string> args;
      {
        std::lock_guard lock(mutex);
        // Without a handler the lists stay queued until on_arguments sets one and wakes the
        // thread.
        if (!handler || pending.empty()) return;
        current = handler;
        args = std::move(pending.front());
        pending.pop_front();
      }
      // Called with the mutex released, so the handler may itself call on_arguments without
      // deadlock. A handler set meanwhile gets the next list.
      current(std::move(args));
    }
  }

  // Reads one list and queues it. Foreign, oversized, cut-off or malformed input just ends the
  // connection without an answer, which the sender reports as unconfirmed.
  void serve_one(int fd) {
    if (!peer_is_this_user(fd)) return;
    set_timeouts(fd, kReadTimeoutSeconds);
    char header[4];
    if (!receive_exactly(fd, header, sizeof(header))) return;
    std::uint32_t length = get_u32(header);
    // Checked before the buffer is allocated, so the header cannot ask for more than 64 KiB.
    if (length > kMaxMessageBytes) return;
    std::string body(length, '\0');
    if (!receive_exactly(fd, body.data(), body.size())) return;
    auto args = decode_arguments(body);
    if (!args) return;
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(*args));
    }
    // Answered only after queueing, because the sender takes this byte as its cue to finish.
    send_all(fd, std::string_view(&kReceived, 1));
  }

  // The listening thread's loop. The wake pipe is looked at before the listener, so a stop takes
  // effect ahead of waiting connections.
  void run() {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        char drain[64];
        // The read end is non-blocking, so this ends when the pipe is empty. Bytes left in it
        // would make every later poll return at once.
        while (::read(wake_read.get(), drain, sizeof(drain)) > 0) {
        }
        // This lock ends with the enclosing block, before deliver() takes the same mutex.
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (fds[0].revents != 0) {
        // The listener is non-blocking, so a connection that has already gone gives an error here
        // instead of stalling the thread. The accepted socket does block, within the time-outs
        // serve_one sets.
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid()) serve_one(connection.get());
      }
      deliver();
    }
  }
};

std::string SingleInstance::socket_path(const std::string& data_dir) {
  return data_dir + "/" + kSocketName;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::string& data_dir,
                                                         const std::vector<std::string>& args) {
  auto listen_failure = [](const std::string& error) {
    return fail("could not listen for other instances: " + error);
  };
  auto address = socket_address(data_dir);
  if (!address) return listen_failure(last_os_error());
  // Points into `address`, which must therefore stay alive and in place for both the connect and
  // the bind below.
  const auto* raw_address = reinterpret_cast<const sockaddr*>(&address->address);

  // Whoever holds the lock is the running instance. The lock and the socket
  // live in the data directory, where only this user can create files, so
  // nobody else can claim either first.
  const std::string lock_path = data_dir + "/" + kLockName;
  // O_CLOEXEC matters for the lock: an flock lasts while any copy of the descriptor is open, so a
  // program started from here would otherwise keep it. O_NOFOLLOW refuses a symbolic link in the
  // file's place.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return listen_failure(last_os_error());
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);

  if (locked != 0) {
    if (errno != EWOULDBLOCK) return listen_failure(last_os_error());
    // Covers the gap in which the holder has the lock but is not listening yet: 200 tries with 10
    // ms pauses, about two seconds.
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!client.valid()) return handover_failure(last_os_error());
      set_timeouts(client.get(), kAnswerTimeoutSeconds);
      int connected;
      do {
        connected = ::connect(client.get(), raw_address, address->length);
      } while (connected != 0 && errno == EINTR);
      if (connected == 0) {
        auto handed = hand_over(client.get(), args);
        if (!handed) return std::move(handed).take_error();
        return Acquired{HandedOver{}};
      }
      // No socket file yet, or a file nobody listens on, may change shortly and is tried again.
      // Any other error is final.
      if (errno != ECONNREFUSED && errno != ENOENT) return handover_failure(last_os_error());
      short_pause();
    }
    return handover_failure("another instance is starting and did not begin listening");
  }

  // A socket file left by an instance that crashed is stale: the lock says so.
  const std::string path = socket_path(data_dir);
  ::unlink(path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return listen_failure(last_os_error());
  // bind creates the socket file and fails if one exists, hence the unlink above. Only the lock
  // holder gets here, so no live instance's socket is removed.
  if (::bind(listener.get(), raw_address, address->length) != 0 || ::listen(listener.get(), 16) != 0) {
    return listen_failure(last_os_error());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return listen_failure(last_os_error());
  auto impl = std::make_unique<Impl>();
  // Until this move, an early return closes the local descriptor and so gives up the lock.
  impl->instance_lock = std::move(lock);
  impl->socket_path = path;
  impl->listener = std::move(listener);
  impl->wake_read.reset(wake[0]);
  impl->wake_write.reset(wake[1]);
  // The Impl stays at the same heap address when its unique_ptr moves into the SingleInstance, so
  // the thread's pointer remains good.
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->run(); });
  return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set before the wake-up so that the thread sees it when it looks. The join waits for
// a connection or handler in progress, so this must not run on the listening thread, for instance
// from the handler.
SingleInstance::~SingleInstance() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  impl_->thread.join();
  // Still under the lock, so the file is ours to remove.
  ::unlink(impl_->socket_path.c_str());
}

void SingleInstance::on_arguments(std::function<void(std::vector<std::string>)> handler) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
  }
  // Lets lists that came earlier be delivered now instead of at the next connection.
  impl_->wake();
}

}  // namespace corvanta::shell
