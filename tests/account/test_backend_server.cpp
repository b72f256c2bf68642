/*
 * Runs a blocking HTTP or HTTPS server on one background thread, and makes its certificates by
 * running the openssl command. The constructor binds and listens before it starts the thread, so
 * the port is known and connections can queue as soon as it returns. The thread takes one
 * connection at a time: it records a single request, asks the handler for a reply, sends it and
 * closes. One mutex guards the state shared with the test's thread. The destructor sets the stop
 * flag, wakes the thread and joins it.
 */
#include "test_backend_server.h"

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace corvanta::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The ASSERT returns from this helper only; after a failed command the TestCertificates
// constructor still goes on to its next step.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& server_host) {
  ca_file_ = dir_.file("ca.pem");
  certificate_file_ = dir_.file("server.pem");
  key_file_ = dir_.file("server.key");
  const std::string ca_key = dir_.file("ca.key"), csr = dir_.file("server.csr"),
                    extensions = dir_.file("server.ext");
  // `-nodes` leaves the private keys unencrypted, so neither the signing step nor the server's TLS
  // context needs a passphrase.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=Corvanta Test CA", "-keyout", ca_key,
                "-out", ca_file_, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               ec_key));
  openssl(with({"req", "-new", "-subj", "/CN=" + server_host, "-keyout", key_file_, "-out", csr},
               ec_key));
  // Signing a request does not carry its extensions over by default, so the host name that clients
  // match is handed to the signing step in this file.
  write_file(extensions, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                         "subjectAltName=DNS:" + server_host + "\n");
  openssl({"x509", "-req", "-days", "2", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key,
           "-CAcreateserial", "-out", certificate_file_, "-extfile", extensions});
}

struct TestBackendServer::Impl {
  // Called on the server thread without the lock held, so it may itself call requests().
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Null means plain HTTP.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;

  // Guards the stop flag, the recorded requests and the handshake count.
  mutable std::mutex lock;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  int failed_handshakes = 0;

  // Handles one request on a plain socket or a TLS stream alike. There is no keep-alive: the
  // caller drops the connection when this returns.
  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);  // room for the longest access token
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    // A connection that closes early or sends a malformed request leaves no record.
    if (ec) return;
    const auto& request = parser.get();
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                             {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // The cast to unsigned char matters because tolower is undefined for negative values. When a
      // header is repeated, its last value is kept.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    {
      // Recorded before the handler runs, so a test can see a request even when its answer is to
      // hang.
      std::lock_guard guard(lock);
      requests.push_back(recorded);
    }
    CannedResponse canned = handler(recorded);
    if (canned.hang) {
      // This holds up the only serving thread, so no later connection is accepted until the server
      // stops.
      std::unique_lock guard(lock);
      stopped_cv.wait(guard, [&] { return stopping; });
      return;
    }
    http::response<http::string_body> response{static_cast<http::status>(canned.status), 11};
    for (const auto& [name, value] : canned.headers) response.set(name, value);
    response.body() = canned.body;
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    http::write(stream, response, ec);
  }

  void run() {
    for (;;) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      {
        // Checked before the accept error and before serving, so the destructor's wake-up
        // connection is not handled as a request.
        std::lock_guard guard(lock);
        if (stopping) return;
      }
      if (ec) continue;
      if (!tls) {
        serve(socket);
        continue;
      }
      ssl::stream<tcp::socket&> secure(socket, *tls);
      secure.handshake(ssl::stream_base::server, ec);
      if (ec) {
        std::lock_guard guard(lock);
        ++failed_handshakes;
        continue;
      }
      serve(secure);
      secure.shutdown(ec);
    }
  }
};

TestBackendServer::TestBackendServer(Handler handler, const TestCertificates* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    // Both files are loaded here, so `tls` need not outlive the constructor.
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_file());
    impl_->tls->use_private_key_file(tls->key_file(), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The raw pointer stays valid because the destructor joins the thread before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TestBackendServer::~TestBackendServer() {
  {
    // Setting the flag under the lock keeps a hanging reply from missing the notification between
    // testing its condition and going to sleep.
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  // Wakes the accept call so that the thread sees the stop.
  asio::io_context ioc;
  tcp::socket waker(ioc);
  boost::system::error_code ec;
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
}

std::vector<RecordedRequest> TestBackendServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}

int TestBackendServer::failed_handshakes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->failed_handshakes;
}

CannedResponse json_reply(int status, const std::string& body) {
  return CannedResponse{status, {{"Content-Type", "application/json"}}, body};
}

}  // namespace corvanta::testing
