#include "terminals/event_receiver/event_receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "common/diagnostics.h"
#include "common/system_error.h"
#include "terminals/event_receiver/receiver_connection.h"

namespace corvanta {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using event_receiver_detail::ReceiverContext;

// Waiting requests plus a margin for short ones; beyond it new connections
// stay in the listen backlog, so a flood cannot use up the descriptors that
// terminals need.
constexpr std::size_t kConnectionLimit = 256;
constexpr std::size_t kWorkerThreads = 2;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

void log_stopped(std::string_view error) {
  diag::terminals("event receiver stopped: " + std::string(error));
}

// Accepts with accept4 so every connection is close-on-exec from the
// start: a terminal launched meanwhile must never inherit one.
class ReceiverListener : public std::enable_shared_from_this<ReceiverListener> {
 public:
  ReceiverListener(net::io_context& ioc, std::shared_ptr<const ReceiverContext> context)
      : ioc_(ioc), acceptor_(ioc), backoff_(ioc), context_(std::move(context)) {}

  Status adopt(int fd) {
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) return fail(ec.message());
    return {};
  }

  void run() {
    net::post(ioc_, [self = shared_from_this()] { self->do_accept(); });
  }

  /// From here on connections that end schedule nothing.
  void stopping() { stopping_.store(true); }

 private:
  // Held by a connection for its lifetime.
  struct Ticket {
    explicit Ticket(std::shared_ptr<ReceiverListener> owner) : listener(std::move(owner)) {}
    ~Ticket() { listener->connection_ended(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::shared_ptr<ReceiverListener> listener;
  };

  void do_accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         beast::bind_front_handler(&ReceiverListener::on_ready,
                                                   shared_from_this()));
  }

  void on_ready(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return log_stopped(ec.message());
    while (true) {
      if (!may_accept()) return;
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: try again shortly.
          return back_off();
        }
        return log_stopped(os_error_text(err));
      }
      tcp::socket socket(net::make_strand(ioc_));
      beast::error_code assign_error;
      socket.assign(tcp::v4(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        continue;
      }
      ++active_;
      event_receiver_detail::serve_connection(
          std::move(socket), context_, std::make_shared<Ticket>(shared_from_this()));
    }
    do_accept();
  }

  // Below the connection limit; otherwise pauses until a connection ends.
  bool may_accept() {
    if (active_.load() < kConnectionLimit) return true;
    paused_.store(true);
    // A connection may have ended between the check and the pause.
    return active_.load() < kConnectionLimit && paused_.exchange(false);
  }

  void connection_ended() {
    if (--active_ < kConnectionLimit && !stopping_.load() && paused_.exchange(false)) {
      net::post(ioc_, [self = shared_from_this()] { self->do_accept(); });
    }
  }

  void back_off() {
    backoff_.expires_after(kAcceptBackoff);
    backoff_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->do_accept();
    });
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  std::shared_ptr<const ReceiverContext> context_;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace

struct EventReceiver::Impl {
  net::io_context ioc{1};
  net::thread_pool workers{kWorkerThreads};
  std::shared_ptr<ReceiverListener> listener;
  std::thread thread;

  ~Impl() {
    if (listener) listener->stopping();
    ioc.stop();
    if (thread.joinable()) thread.join();
    workers.stop();
    workers.join();
  }
};

Result<std::unique_ptr<EventReceiver>> EventReceiver::start(
    int listener_fd, std::shared_ptr<TerminalRuntime> runtime,
    std::shared_ptr<ProviderQuestions> questions) {
  auto failed = [](std::string error) -> Result<std::unique_ptr<EventReceiver>> {
    diag::terminals("event receiver failed to start: " + error);
    return fail(std::move(error));
  };
  auto impl = std::make_unique<Impl>();
  auto context = std::make_shared<const ReceiverContext>(
      ReceiverContext{std::move(runtime), std::move(questions), impl->workers.get_executor()});
  auto listener = std::make_shared<ReceiverListener>(impl->ioc, std::move(context));
  if (auto adopted = listener->adopt(listener_fd); !adopted) {
    ::close(listener_fd);
    return failed(adopted.error());
  }
  listener->run();
  impl->listener = std::move(listener);
  try {
    impl->thread = std::thread([ioc = &impl->ioc] {
      try {
        ioc->run();
      } catch (const std::exception& e) {
        log_stopped(e.what());
      }
    });
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  return std::unique_ptr<EventReceiver>(new EventReceiver(std::move(impl)));
}

EventReceiver::EventReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventReceiver::~EventReceiver() = default;

}  // namespace corvanta
