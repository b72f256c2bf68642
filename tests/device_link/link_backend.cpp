/*
 * Runs the development backend as a child Node process and talks to it over HTTP. The constructor
 * prepares any certificates and launches on port 0, and the launch reads the port really taken
 * from the child's output. That port and the state file outlive the process, so a stop followed by
 * a start brings back the same server at the same address. The JSON helpers all go through one
 * request function.
 */
#include "link_backend.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

std::string server_script() { return testing::source_dir() + "/tools/devbackend/server.js"; }

}  // namespace

LinkBackend::LinkBackend(LinkBackendOptions options) : options_(std::move(options)) {
  // This has to come before the launch, which passes the certificate files on the command line.
  // Mapping the host name to loopback lets the client connect locally while still using the name
  // the certificate was made for.
  if (options_.tls) {
    certificates_ = std::make_unique<TestCertificates>(kTlsHost);
    trust_.extra_ca_file = certificates_->ca_file();
    trust_.host_addresses[kTlsHost] = "127.0.0.1";
  }
  launch(0);
}

LinkBackend::~LinkBackend() {
  if (process_) stop(true);
}

void LinkBackend::launch(std::uint16_t port) {
  std::vector<std::string> argv = {"/usr/bin/env", "node", server_script(), "--port",
                                   std::to_string(port), "--state", dir_.file("state.json"),
                                   "--test-controls"};
  if (options_.tls) {
    for (const std::string& arg :
         {std::string("--tls-cert"), certificates_->certificate_file(), std::string("--tls-key"),
          certificates_->key_file(), std::string("--tls-host"), std::string(kTlsHost)}) {
      argv.push_back(arg);
    }
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  const std::string marker = options_.tls ? "listening on https://127.0.0.1:"
                                          : "listening on http://127.0.0.1:";
  std::string out;
  bool up = wait_until(
      [&] {
        out = process_->out();
        auto at = out.find(marker);
        // Waiting for the line end as well matters because output can arrive in pieces: a port
        // 41873 read too early could parse as 418.
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      20s);
  if (!up) throw std::runtime_error("the development backend did not start: " + out + process_->err());
  auto at = out.find(marker) + marker.size();
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));
}

// A paused process keeps SIGTERM pending until it is continued, so resume it before a graceful
// stop. SIGKILL works either way.
void LinkBackend::stop(bool graceful) {
  if (!process_) return;
  process_->signal(graceful ? SIGTERM : SIGKILL);
  process_->wait(10s);
  process_.reset();
}

void LinkBackend::pause() {
  // The process object stays in place, so running() remains true during a pause.
  if (process_) process_->signal(SIGSTOP);
}

void LinkBackend::resume() {
  if (process_) process_->signal(SIGCONT);
}

void LinkBackend::start() {
  if (process_) return;
  // The port was free a moment ago; a restart takes it again.
  for (int tries = 0;; ++tries) {
    try {
      launch(port_);
      return;
    } catch (const std::exception&) {
      // The launch stores the process before waiting for its output, so a failed try leaves one
      // behind that must go before the next.
      process_.reset();
      // Tries count from 0, so the launch runs at most 21 times before the last error reaches the
      // caller.
      if (tries >= 20) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
}

std::string LinkBackend::base_url() const {
  if (options_.tls) return "https://" + std::string(kTlsHost) + ":" + std::to_string(port_);
  return "http://127.0.0.1:" + std::to_string(port_);
}

HttpResponse LinkBackend::request(HttpMethod method, const std::string& target,
                                  const std::optional<Json>& body) const {
  HttpClientOptions options;
  options.user_agent = "link test";
  options.timeout = 15s;
  options.test = trust_;
  auto client = HttpClient::create(options);
  // Exceptions here mean no client or no response; an HTTP error status is returned like any
  // other.
  if (!client) throw std::runtime_error(client.error());
  HttpRequest request;
  request.method = method;
  request.url = base_url() + target;
  request.json_body = body;
  auto response = client->send(request);
  if (!response) throw std::runtime_error(target + ": " + response.error());
  return std::move(response).value();
}

Json LinkBackend::get(const std::string& target) const {
  auto response = request(HttpMethod::get, target);
  return Json::parse(response.body);
}

Json LinkBackend::post(const std::string& target, const Json& body) const {
  auto response = request(HttpMethod::post, target, body);
  // Callers that expect an error status use request() instead, since this turns 300 and above into
  // an exception.
  if (response.status >= 300) throw std::runtime_error(target + ": HTTP " + std::to_string(response.status) + " " + response.body);
  return Json::parse(response.body);
}

TestUser LinkBackend::create_user(const std::string& email) const {
  Json reply = post("/__test/users", Json{{"email", email}});
  return TestUser{reply["user"]["id"].get<std::string>(), reply["accessToken"].get<std::string>()};
}

std::vector<Json> LinkBackend::frames(const std::string& direction, const std::string& type) const {
  std::string target = "/__test/link/frames?direction=" + direction;
  // An empty type leaves the filter out. Both values go into the URL unescaped, so they must be
  // URL-safe.
  if (!type.empty()) target += "&type=" + type;
  std::vector<Json> out;
  // The reply needs a name: looping over a member of a temporary could leave the loop with a
  // dangling reference.
  const Json reply = get(target);
  for (const auto& entry : reply["frames"]) out.push_back(entry);
  return out;
}

}  // namespace corvanta::testing
