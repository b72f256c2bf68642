/*
 * Runs a real shell on a thread of the test process and talks to it over loopback HTTP and
 * WebSocket. A RunningShell starts its shell when constructed, but run() has to follow before
 * anything is requested from it. The token in the shell's address is then exchanged for a cookie
 * and a key, and an IpcClient presents both, with the shell's origin, when it connects. After
 * that, JSON frames go both ways, and call() finds its reply by id. Handshakes and reads have a
 * time limit, through StallGuard or run_with_deadline, so a silent server ends in an error.
 */
#include "shell_test_client.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvanta::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr shell::EmbeddedAsset kAssets[] = {
    {"index.html", "text/html; charset=utf-8", "<!doctype html><p>bridge</p>"},
    {"app.js", "text/javascript; charset=utf-8", "console.log(1);"},
};

// A stalled server fails the test instead of hanging it. Asio's blocking
// reads wait again after a socket receive time-out, so the connection is
// shut down from outside once the time is up; the read then fails.
class StallGuard {
 public:
  explicit StallGuard(int fd, std::chrono::seconds limit = std::chrono::seconds(10))
      : thread_([this, fd, limit] {
          std::unique_lock lock(lock_);
          // The predicate covers a guard that is finished before this thread starts waiting, as
          // well as spurious wake-ups; the result is false only when the limit passed with the
          // work undone.
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}
  // Joining means the descriptor is not touched after the guard is gone. Declare a guard after its
  // socket, so that it is destroyed first; otherwise it could shut down a closed descriptor whose
  // number is in use again.
  ~StallGuard() {
    {
      std::lock_guard lock(lock_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  // Declared last because the thread starts during construction and at once uses the three members
  // above, which must exist by then.
  std::thread thread_;
};

tcp::socket connect_loopback(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

}  // namespace

std::span<const shell::EmbeddedAsset> test_assets() { return kAssets; }

// With an empty `data_dir` the shell gets a temporary directory owned by this object; a given one
// is left to the caller, so that a second shell can reuse it.
RunningShell::RunningShell(std::string data_dir, shell::UiServerLimits limits,
                           const std::function<void(shell::ShellOptions&)>& configure)
    : outcome_(std::make_shared<std::optional<shell::ExitKind>>()),
      finished_(std::make_shared<std::atomic<bool>>(false)) {
  if (data_dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    data_dir = own_dir_->path();
  }
  data_dir_ = data_dir;
  shell::ShellOptions options;
  options.data_dir = data_dir_;
  options.assets = test_assets();
  options.limits = limits;
  // Runs after the other options are filled in, so a test can override each of them.
  if (configure) configure(options);
  auto started = shell::Shell::start(options);
  if (!started) throw std::runtime_error(started.error());
  shell_ = std::move(*started);
}

void RunningShell::run() {
  // The outcome is written before the flag is set, so whoever sees the flag as true may read the
  // outcome without a lock.
  loop_ = std::thread([this, outcome = outcome_, finished = finished_] {
    *outcome = shell_->run();
    finished->store(true);
  });
  // The loop is serving once it answers a posted task.
  std::atomic<bool> serving{false};
  shell_->post([&serving] { serving = true; });
  wait_until([&] { return serving.load(); });
}

std::optional<shell::ExitKind> RunningShell::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return finished_->load(); }, timeout)) return std::nullopt;
  return *outcome_;
}

// The order is fixed: stop() ends the loop, join() waits until its thread no longer uses the
// shell, and only then is the shell destroyed. If run() was never called there is no thread to
// join.
RunningShell::~RunningShell() {
  shell_->stop();
  if (loop_.joinable()) loop_.join();
  shell_.reset();
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  auto socket = connect_loopback(ioc, port);
  StallGuard guard(socket.native_handle());
  http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  // Set last, so a test can replace the Host and Connection values above with its own.
  for (const auto& [name, value] : headers) request.set(name, value);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a length but has no body; without this the parser would wait for
  // bytes that never come.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Lower-case names let callers look up "set-cookie" however the server spells it. If a header
    // is repeated, its last value stays.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

// Anything but a 303 reply leaves both credentials empty. From the cookie header only the part
// before the first ";" is kept: "a=b; Path=/" becomes "a=b".
UiCredentials spend_address(std::uint16_t port, const std::string& target) {
  auto reply = http_request(port, "GET", target);
  UiCredentials credentials;
  if (reply.status != 303) return credentials;
  auto cookie = reply.headers["set-cookie"];
  credentials.cookie = cookie.substr(0, cookie.find(';'));
  auto location = reply.headers["location"];
  auto key = location.find("#ui-key=");
  // 8 is the length of "#ui-key=".
  if (key != std::string::npos) credentials.key = location.substr(key + 8);
  return credentials;
}

// The address is spent on the first call and the result kept, so all clients of one shell share
// the same credentials.
const UiCredentials& RunningShell::credentials() const {
  if (!credentials_) {
    auto address = shell().address();
    credentials_ = spend_address(port(), address.substr(address.find("/?token=")));
  }
  return *credentials_;
}

std::string ipc_target(const std::string& key) { return "/ipc?key=" + key; }

// Gives 101 when the upgrade succeeds, otherwise the status of the server's refusal, so tests can
// compare plain numbers.
int ipc_upgrade_status(std::uint16_t port, const std::map<std::string, std::string>& headers,
                       const std::string& target) {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(connect_loopback(ioc, port));
  StallGuard guard(ws.next_layer().native_handle());
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  if (!ec) {
    ws.close(websocket::close_code::normal, ec);
    return 101;
  }
  return response.result_int();
}

IpcClient::IpcClient(const RunningShell& shell, const UiCredentials& credentials)
    : ws_(connect_loopback(ioc_, shell.port())) {
  // Must be set before the handshake, whose request it fills in; the references it captures are
  // needed only until then.
  ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(http::field::cookie, credentials.cookie);
    request.set(http::field::origin, shell.origin());
  }));
  {
    StallGuard guard(ws_.next_layer().native_handle());
    ws_.handshake(shell.host(), ipc_target(credentials.key));
  }
  ws_.text(true);
  open_ = true;
}

IpcClient::~IpcClient() { close(); }

// Starts one asynchronous operation and runs the context until it completes or time is up. The
// restart is needed because a context that ran out of work stays stopped, and running it again
// would return at once.
template <class Start>
beast::error_code IpcClient::run_with_deadline(Start start, std::chrono::milliseconds deadline) {
  beast::error_code result = net::error::would_block;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc_.restart();
  ioc_.run_for(deadline);
  if (!done) {
    beast::error_code ignored;
    // Closing the socket cancels the pending operation. The second run lets its handler finish
    // while `result`, `done` and the caller's buffer still exist. The connection cannot be used
    // afterwards.
    ws_.next_layer().close(ignored);
    ioc_.restart();
    ioc_.run();
    return net::error::timed_out;
  }
  return result;
}

void IpcClient::close() {
  if (!open_) return;
  open_ = false;
  // The shell may have stopped serving already; do not wait long for its close frame.
  run_with_deadline(
      [&](auto handler) { ws_.async_close(websocket::close_code::normal, std::move(handler)); },
      std::chrono::seconds(2));
}

// Cuts the connection without a close frame; with `open_` cleared, the destructor does not try a
// closing handshake either.
void IpcClient::drop() {
  open_ = false;
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
}

void IpcClient::send_text(const std::string& text) { ws_.write(net::buffer(text)); }

Json IpcClient::next() {
  beast::flat_buffer buffer;
  auto ec = run_with_deadline([&](auto handler) { ws_.async_read(buffer, std::move(handler)); },
                              std::chrono::seconds(10));
  if (ec) throw beast::system_error(ec);
  auto parsed = parse_json_strict(beast::buffers_to_string(buffer.data()));
  if (!parsed) throw std::runtime_error("unreadable frame: " + parsed.error());
  return *parsed;
}

Json IpcClient::call(std::uint64_t id, const std::string& cmd, const Json& args) {
  send(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
  // Frames that are not the reply, such as a request from the shell, are discarded; a test that
  // wants them calls next() itself. If no frame comes for ten seconds, next() throws and ends the
  // loop.
  while (true) {
    Json frame = next();
    if (frame.contains("id") && frame["id"] == id) return frame;
  }
}

}  // namespace corvanta::testing
