/*
 * Runs the development backend as a child process and signs test users in over its HTTP API. The
 * constructor learns the port from the server's output, and request() sends its calls there.
 * sign_in() chains three of them, each needing the one before: start the flow, read the code,
 * trade it for the token and user ID.
 */
#include "dev_backend.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;

// The port must follow this text directly; if the server's wording changes, the constructor times
// out.
constexpr const char* kListening = "[devbackend] listening on http://127.0.0.1:";

std::string server_script() { return testing::source_dir() + "/tools/devbackend/server.js"; }

std::string query_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // With a signed char, bytes above 0x7F could be negative, which is invalid for isalnum and as an
  // index into hex. '+' (0x2B) becomes "%2B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

DevBackend::DevBackend() {
  testing::ProcessOptions options;
  process_ = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/env", "node", server_script(), "--port", "0", "--state",
                               state_dir_.file("state.json"), "--test-controls"},
      options);
  std::string out;
  bool up = testing::wait_until(
      [&] {
        out = process_->out();
        auto at = out.find(kListening);
        // Waits for the line break too, or a port such as 4321 could be read as 43.
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      20s);
  if (!up) {
    throw std::runtime_error("the development backend did not start (is node on PATH and "
                             "tools/devbackend set up?): " + out + process_->err());
  }
  auto at = out.find(kListening) + std::string(kListening).size();
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));
}

DevBackend::~DevBackend() {
  process_->signal(SIGTERM);
  // Waiting here lets the server end before state_dir_, which is declared before process_ and so
  // destroyed after it.
  process_->wait(10s);  // the destructor of the process kills it if this times out
}

HttpReply DevBackend::request(const std::string& method, const std::string& target,
                              const std::optional<Json>& body) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.json_body = body;
  return http_request(port_, request);
}

SignedInUser DevBackend::sign_in(const std::string& email) {
  auto started = request("POST", "/api/auth/email/start", Json{{"email", email}});
  if (started.status != 200) throw std::runtime_error("email start: " + started.body);
  auto code = request("GET", "/__test/email-codes?email=" + query_escape(email));
  if (code.status != 200) throw std::runtime_error("email code: " + code.body);
  auto verified = request("POST", "/api/auth/email/verify",
                          Json{{"email", email}, {"code", code.json()["code"]}});
  if (verified.status != 200) throw std::runtime_error("email verify: " + verified.body);
  Json reply = verified.json();
  return SignedInUser{reply["accessToken"].get<std::string>(),
                      reply["user"]["id"].get<std::string>(), email};
}

std::string scope_id_of(const std::string& origin, const std::string& user_id) {
  // Going through Json escapes quotes and backslashes in either part, which plain concatenation
  // would not.
  return json_compact(Json::array({origin, user_id}));
}

}  // namespace corvanta::e2e
