// The one accept loop of the app's loopback HTTP listeners (the UI server
// and the terminal event receiver).
//
// Every loopback port is open to every user of the machine and to every
// program of this user. The loop therefore:
//  - closes at once a connection whose peer runs as another user (the
//    owner of the peer's socket, from the kernel's socket table), so
//    strangers neither take a slot nor reach a handler;
//  - caps the connections it serves at once; beyond the cap new ones wait
//    in the listen backlog until one ends;
//  - never lets a connection take one of the descriptors kept in reserve
//    for files (common/descriptor_limit.h), and backs off when the process
//    or the system is out of descriptors or memory instead of spinning;
//  - accepts with accept4, so every connection is close-on-exec from the
//    start and no terminal launched meanwhile inherits one.
// Handlers put their own short deadline on a connection until it has
// authenticated.
//
// The loop runs on the io_context it is started on; the ticket handed with
// each connection may be released on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.h"

namespace corvanta {

struct AcceptOptions {
  /// Connections served at once.
  std::size_t max_connections = 256;
  /// Which peers are served; the rest are closed unread. Runs on the loop.
  std::function<bool(int fd)> admit;  // empty: peers that run as this user
  /// How long to wait before accepting again when out of descriptors.
  std::chrono::milliseconds backoff = std::chrono::milliseconds(100);
  /// Called once, on the loop, when accepting failed for good.
  std::function<void(const std::string& error)> on_stopped;
};

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  /// Serves one accepted connection, whose socket is bound to a strand of
  /// its own; the connection keeps `ticket` alive until it is done.
  using Serve =
      std::function<void(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> ticket)>;

  /// Takes over the listening, non-blocking IPv4 socket `listener_fd`
  /// (closing it on failure) and starts accepting.
  static Result<std::shared_ptr<AcceptLoop>> start(boost::asio::io_context& ioc, int listener_fd,
                                                   AcceptOptions options, Serve serve);

  /// Stops accepting; connections that end afterwards schedule nothing.
  /// Call on the loop, or after it stopped running.
  void stop();

  /// Connections being served now.
  std::size_t active() const { return active_.load(); }

  AcceptLoop(boost::asio::io_context& ioc, AcceptOptions options, Serve serve);

 private:
  struct Ticket;

  void wait_for_peer();
  void on_ready(const boost::system::error_code& ec);
  bool may_accept();
  void connection_ended();
  void back_off();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  AcceptOptions options_;
  Serve serve_;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace corvanta
