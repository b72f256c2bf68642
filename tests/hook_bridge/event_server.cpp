#include "event_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvanta::testing {
namespace {

int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("could not listen on loopback");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits until `fd` is readable or `stop_fd` fires; false on stop.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (fds[1].revents & POLLIN) == 0;
}

bool wait_writable(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  while (::poll(&waiting, 1, 10000) < 0) {
    if (errno != EINTR) return false;
  }
  return (waiting.revents & POLLOUT) != 0;
}

// The whole request is in once the head and Content-Length body bytes are.
bool request_complete(const std::string& data) {
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  auto at = data.find("Content-Length: ");
  std::size_t length = 0;
  if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
  return data.size() >= head_end + 4 + length;
}

}  // namespace

IdleListener::IdleListener() { fd_ = listen_loopback(&port_); }

IdleListener::~IdleListener() { ::close(fd_); }

bool IdleListener::was_connected() {
  int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return false;
  ::close(connection);
  return true;
}

EventServer::EventServer(std::optional<std::string> response) : response_(std::move(response)) {
  listen_fd_ = listen_loopback(&port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

EventServer::~EventServer() {
  std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(listen_fd_);
}

std::string EventServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<std::string> EventServer::request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return request_.has_value(); });
  return request_;
}

void EventServer::serve() {
  int connection = -1;
  while (connection < 0) {
    if (!wait_readable(listen_fd_, stop_fd_)) return;
    connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  std::string data;
  char buffer[65536];
  bool open = true;
  while (open && !request_complete(data)) {
    if (!wait_readable(connection, stop_fd_)) break;
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got > 0) data.append(buffer, static_cast<std::size_t>(got));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) open = false;
  }
  {
    std::lock_guard lock(mutex_);
    request_ = data;
  }
  arrived_.notify_all();
  if (response_) {
    std::string_view rest = *response_;
    while (!rest.empty() && wait_writable(connection)) {
      ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) break;
      if (sent > 0) rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  } else {
    // Hold the answer back, as the desktop does for a question nobody answers.
    while (open && wait_readable(connection, stop_fd_)) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) open = false;
    }
    client_closed_ = !open;
  }
  ::close(connection);
}

std::string http_response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace corvanta::testing
