// Loopback TCP servers that stand in for the desktop's event receiver and
// keep the raw bytes the hook bridge sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvanta::testing {

/// A listening socket on 127.0.0.1 that nobody accepts on, to prove that no
/// connection was ever attempted.
class IdleListener {
 public:
  IdleListener();
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  int port() const { return port_; }
  /// True when a connection reached the listener (accepting it).
  bool was_connected();

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Accepts one connection, reads one request (head and Content-Length body),
/// then writes `response` and closes; without a response it holds the
/// connection open until the client goes away.
class EventServer {
 public:
  explicit EventServer(std::optional<std::string> response);
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/terminal-events") const;
  /// The raw request bytes, once a whole request has arrived.
  std::optional<std::string> request(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// True once the held connection was closed by the client.
  bool client_closed() const { return client_closed_; }

 private:
  void serve();

  std::optional<std::string> response_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<std::string> request_;
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

/// "HTTP/1.1 {status} X" with Content-Length and the body.
std::string http_response(int status, const std::string& body = "");

}  // namespace corvanta::testing
