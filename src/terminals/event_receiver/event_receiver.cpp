/*
 * Serves the event endpoint from one I/O thread: the accept loop hands each socket to
 * serve_connection, whose checks run on the worker pool and post their result back to the I/O
 * loop. Connections share one const context with the runtime, the question tables and the pool's
 * executor. start() creates the thread last, so no handler runs before the state it needs exists,
 * and Impl's destructor takes it all down again, also when start() fails halfway.
 */
#include "terminals/event_receiver/event_receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/diagnostics.h"
#include "net/accept_loop.h"
#include "terminals/event_receiver/receiver_connection.h"

namespace corvanta {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using event_receiver_detail::ReceiverContext;

constexpr std::size_t kWorkerThreads = 2;

void log_stopped(std::string_view error) {
  diag::terminals("event receiver stopped: " + std::string(error));
}

}  // namespace

// ioc is declared first and so destroyed last, because the work guard and the workers' posted
// answers refer to it.
struct EventReceiver::Impl {
  net::io_context ioc{1};
  // The loop can be left without a pending operation (the accept loop paused
  // at its cap while every connection is with a worker); it must keep
  // running to take the workers' answers back.
  net::executor_work_guard<net::io_context::executor_type> keep_running = net::make_work_guard(ioc);
  net::thread_pool workers{kWorkerThreads};
  std::shared_ptr<corvanta::AcceptLoop> accept_loop;
  std::thread thread;

  ~Impl() {
    ioc.stop();
    // Not joinable when start() failed before the thread was made.
    if (thread.joinable()) thread.join();
    // The loop no longer runs; connections that end from here on schedule nothing.
    if (accept_loop) accept_loop->stop();
    // Drops checks still queued; join then waits for one in progress, which may still post to ioc.
    workers.stop();
    workers.join();
  }
};

Result<std::unique_ptr<EventReceiver>> EventReceiver::start(
    int listener_fd, std::shared_ptr<TerminalRuntime> runtime,
    std::shared_ptr<ProviderQuestions> questions, ReceiverLimits limits) {
  auto failed = [](std::string error) -> Result<std::unique_ptr<EventReceiver>> {
    diag::terminals("event receiver failed to start: " + error);
    return fail(std::move(error));
  };
  auto impl = std::make_unique<Impl>();
  auto context = std::make_shared<const ReceiverContext>(ReceiverContext{
      std::move(runtime), std::move(questions), impl->workers.get_executor(),
      limits.request_read_timeout});
  corvanta::AcceptOptions options;
  options.max_connections = limits.max_connections;
  options.admit = std::move(limits.admit);
  options.on_stopped = [](const std::string& error) { log_stopped(error); };
  auto loop = corvanta::AcceptLoop::start(
      impl->ioc, listener_fd, std::move(options),
      [context](tcp::socket socket, std::shared_ptr<void> ticket) {
        event_receiver_detail::serve_connection(std::move(socket), context, std::move(ticket));
      });
  if (!loop) return failed(loop.error());
  impl->accept_loop = std::move(loop).value();
  try {
    // Captures the address of ioc, which stays valid when the unique_ptr moves, since Impl is on
    // the heap. An exception that left this function would terminate the process.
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

// Defaulted here because unique_ptr needs the complete Impl to delete it.
EventReceiver::~EventReceiver() = default;

}  // namespace corvanta
