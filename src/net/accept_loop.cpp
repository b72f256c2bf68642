/*
 * Accepts connections on a listening socket and hands each admitted one to a callback together
 * with a ticket. A readiness wait leads into a loop that accepts until the backlog is empty, the
 * cap is reached or descriptors run short, and each of these has its own way back to waiting. The
 * cap rests on a shared count and a paused flag: destroying a ticket lowers the count, and whoever
 * clears the flag resumes the loop. Pending handlers and tickets own the loop jointly, so it lives
 * as long as they do.
 */
#include "net/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/descriptor_limit.h"
#include "common/peer_owner.h"
#include "common/system_error.h"

namespace corvanta {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Held by a connection for its lifetime; gives its slot back.
struct AcceptLoop::Ticket {
  explicit Ticket(std::shared_ptr<AcceptLoop> owner) : loop(std::move(owner)) {}
  ~Ticket() { loop->connection_ended(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  std::shared_ptr<AcceptLoop> loop;
};

AcceptLoop::AcceptLoop(asio::io_context& ioc, AcceptOptions options, Serve serve)
    : ioc_(ioc), acceptor_(ioc), backoff_(ioc), options_(std::move(options)), serve_(std::move(serve)) {
  if (!options_.admit) options_.admit = peer_is_same_user;
}

Result<std::shared_ptr<AcceptLoop>> AcceptLoop::start(asio::io_context& ioc, int listener_fd,
                                                      AcceptOptions options, Serve serve) {
  auto loop = std::make_shared<AcceptLoop>(ioc, std::move(options), std::move(serve));
  boost::system::error_code ec;
  loop->acceptor_.assign(tcp::v4(), listener_fd, ec);
  // A failed assign leaves the descriptor with this function; after success the acceptor owns it.
  if (ec) {
    ::close(listener_fd);
    return fail(ec.message());
  }
  asio::post(ioc, [loop] { loop->wait_for_peer(); });
  return loop;
}

void AcceptLoop::stop() {
  // Set before the cancellations, so that a handler already queued with a success code still sees
  // the stop.
  stopping_.store(true);
  boost::system::error_code ignored;
  backoff_.cancel();
  acceptor_.close(ignored);
}

void AcceptLoop::wait_for_peer() {
  if (stopping_.load() || !acceptor_.is_open()) return;
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->on_ready(ec);
                       });
}

void AcceptLoop::on_ready(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || stopping_.load()) return;
  if (ec) {
    if (options_.on_stopped) options_.on_stopped(ec.message());
    return;
  }
  while (may_accept()) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // Linux hands pending network errors of the new connection to accept.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM ||
          err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
          err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) return wait_for_peer();
      // The connection left in the backlog keeps the socket readable, so a new wait would fire at
      // once; the timer prevents that.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return back_off();
      if (options_.on_stopped) options_.on_stopped(os_error_text(err));
      return;
    }
    if (in_descriptor_reserve(fd)) {
      // The files of the terminals come first; this peer can try again.
      ::close(fd);
      return back_off();
    }
    if (!options_.admit(fd)) {
      ::close(fd);
      continue;
    }
    tcp::socket socket(asio::make_strand(ioc_));
    boost::system::error_code assign_error;
    socket.assign(tcp::v4(), fd, assign_error);
    if (assign_error) {
      ::close(fd);
      continue;
    }
    // Counted before the ticket exists, because the ticket's destructor takes this one back.
    ++active_;
    serve_(std::move(socket), std::make_shared<Ticket>(shared_from_this()));
  }
}

// Below the cap; otherwise pauses until a connection ends.
bool AcceptLoop::may_accept() {
  if (active_.load() < options_.max_connections) return true;
  // The flag is raised before the count is read again. With a cap of 256, a connection ending in
  // between either sees the flag and posts the wait, or leaves 255 for the second check. Only one
  // side gets true from the exchange, so the loop resumes once.
  paused_.store(true);
  // A connection may have ended between the check and the pause.
  return active_.load() < options_.max_connections && paused_.exchange(false);
}

void AcceptLoop::connection_ended() {
  // A stopped loop may be on its way out; connections end as it destroys them.
  if (--active_ < options_.max_connections && !stopping_.load() && !ioc_.stopped() &&
      paused_.exchange(false)) {
    asio::post(ioc_, [self = shared_from_this()] { self->wait_for_peer(); });
  }
}

void AcceptLoop::back_off() {
  backoff_.expires_after(options_.backoff);
  backoff_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->wait_for_peer();
  });
}

}  // namespace corvanta
