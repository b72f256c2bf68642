// The HTTP client against local servers: what it sends, TLS trust
// and host name checks, redirects left alone, and the total time-out.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_backend_server.h"

namespace corvanta::testing {
namespace {

// Any name: the test authority signs for it and the client connects to loopback.
const std::string kDomain = "corvanta.test";
// Must stay below `kDomain`: within one source file, globals are initialised in the order they are
// written.
const std::string kApiHost = "api." + kDomain;

// The empty default trust suits the plain HTTP tests. Creation is checked with EXPECT because
// ASSERT returns without a value and so cannot be used in a function that returns one.
HttpClient make_client(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       TlsTestTrust trust = {}, std::string user_agent = "t") {
  HttpClientOptions options;
  options.user_agent = std::move(user_agent);
  options.timeout = timeout;
  options.test = std::move(trust);
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(client).value();
}

// The method is left at its default, which the first test shows goes out as GET.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A numeric address needs no name lookup, and the port is whichever one the server reports.
std::string local_url(const TestBackendServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(HttpClient, SendsMethodHeadersAndJsonBody) {
  TestBackendServer server(
      [](const RecordedRequest&) { return json_reply(201, R"({"deviceId":"d1"})"); });
  auto client = make_client(std::chrono::seconds(10), {}, "Corvanta Test Agent");

  HttpRequest session;
  session.url = local_url(server, "/api/auth/session?x=1");
  session.bearer_token = "tok-1";
  auto got = client.send(session);
  ASSERT_TRUE(got.ok()) << got.error();
  // The client hands the status over as received, even a 201 in answer to a GET.
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"deviceId":"d1"})");

  HttpRequest post;
  post.method = HttpMethod::post;
  post.url = local_url(server, "/api/devices");
  post.bearer_token = "tok-2";
  post.json_body = Json{{"name", "Mac \u00e9"}, {"kind", "desktop"}};
  ASSERT_TRUE(client.send(post).ok());

  // The copy keeps the token and the body, so only the method and the address differ from the
  // POST.
  HttpRequest patch = post;
  patch.method = HttpMethod::patch;
  patch.url = local_url(server, "/api/devices/d1");
  ASSERT_TRUE(client.send(patch).ok());

  auto requests = server.requests();
  // The entries are indexed below, in the order the three calls were made.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/auth/session?x=1");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[0].headers["user-agent"], "Corvanta Test Agent");
  // The port is part of the Host header because it is not the default one for the scheme.
  EXPECT_EQ(requests[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].headers["content-type"], "application/json");
  EXPECT_EQ(requests[1].body, "{\"name\":\"Mac \u00e9\",\"kind\":\"desktop\"}");
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].target, "/api/devices/d1");
}

TEST(HttpClient, ReturnsRedirectsWithoutFollowingThem) {
  TestBackendServer server([&](const RecordedRequest&) {
    return CannedResponse{302, {{"Location", "/elsewhere"}}, ""};
  });
  auto reply = make_client().send(get(local_url(server, "/api/auth/session")));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 302);
  // The target is relative, so following it would have come back to this same server as a second
  // request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, GivesUpAtTheTotalTimeOut) {
  TestBackendServer server([](const RecordedRequest&) {
    CannedResponse never;
    // The server takes the request but never answers, so connecting succeeds and only the time
    // limit can end the call.
    never.hang = true;
    return never;
  });
  auto client = make_client(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto reply = client.send(get(local_url(server, "/")));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "the request timed out");
  // Far above the 300 ms limit to allow for a slow machine, yet below the 10 s default, so a
  // client that ignored its option would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClient, DownloadsInChunksAndGivesUpWhenTheServerGoesQuiet) {
  TestBackendServer server([](const RecordedRequest& request) {
    // One handler plays both parts, chosen by path: a silent server for "/quiet" and a 200000 byte
    // body for any other.
    if (request.target == "/quiet") {
      CannedResponse never;
      never.hang = true;
      return never;
    }
    return CannedResponse{
        200, {{"Content-Type", "application/octet-stream"}}, std::string(200000, 'p')};
  });
  auto client = make_client(std::chrono::milliseconds(300));
  std::string body;
  std::optional<std::uint64_t> length;
  DownloadSink sink;
  // Returning an empty Status from either callback lets the download go on.
  sink.on_head = [&](const DownloadHead& head) -> Status {
    length = head.content_length;
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    // The view is copied into `body` at once, so nothing depends on the chunk's memory after the
    // callback returns. Chunks must arrive in order for the comparison below to hold.
    body += chunk;
    return {};
  };
  DownloadRequest request;
  request.url = local_url(server, "/package");
  auto head = client.download(request, sink);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->reason, "OK");
  // An unset length compares unequal to any number, so this also proves that the head callback ran
  // with a length.
  EXPECT_EQ(length, 200000u);
  EXPECT_EQ(body, std::string(200000, 'p'));
  // The request above sets no Accept header, so this value is the client's own.
  EXPECT_EQ(server.requests().back().headers["accept"], "application/octet-stream");

  request.url = local_url(server, "/quiet");
  auto started = std::chrono::steady_clock::now();
  auto quiet = client.download(request, sink);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), "the download timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpClient, ReportsRefusedConnectionsAndBadRequests) {
  std::uint16_t closed_port;
  {
    // Starting a server and letting it go out of scope yields a port that was usable a moment ago
    // and now has no listener.
    TestBackendServer gone([](const RecordedRequest&) { return CannedResponse{}; });
    closed_port = gone.port();
  }
  auto client = make_client();
  auto refused = client.send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused.ok());
  // `rfind` with position 0 matches only at the start, so this is a prefix check. The rest of the
  // message is the system's reason and is left open.
  EXPECT_EQ(refused.error().rfind(
                "could not connect to 127.0.0.1:" + std::to_string(closed_port) + ": ", 0),
            0u)
      << refused.error();

  TestBackendServer server([](const RecordedRequest&) { return CannedResponse{}; });
  HttpRequest control;
  control.url = local_url(server, "/");
  // The hex escape stops at "z", which is no hex digit, leaving three characters with a control
  // character in the middle. Such a character may not appear in a header value.
  control.bearer_token = "a\x01z";
  EXPECT_FALSE(client.send(control).ok());
  EXPECT_FALSE(client.send(get("ftp://127.0.0.1/")).ok());
  // Both bad requests were refused before anything reached the server.
  EXPECT_TRUE(server.requests().empty());
}

class HttpClientTls : public ::testing::Test {
 protected:
  // Made once for the whole suite and shared by its tests. The certificate is for `kApiHost`, so
  // any other name must fail the host check.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(kApiHost); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  static const TestCertificates& certificates() { return *certificates_; }

  // Maps the name to loopback, so no DNS is needed, while the TLS check still uses the name from
  // the URL.
  static TlsTestTrust trust(const std::string& host) {
    TlsTestTrust trust;
    trust.extra_ca_file = certificates().ca_file();
    trust.host_addresses = {{host, "127.0.0.1"}};
    return trust;
  }

  static TestCertificates* certificates_;
};

TestCertificates* HttpClientTls::certificates_ = nullptr;

TEST_F(HttpClientTls, TrustsTheGivenAuthorityForTheNamedHost) {
  TestBackendServer server([](const RecordedRequest&) { return json_reply(200, "{}"); },
                           &certificates());
  auto client = make_client(std::chrono::seconds(10), trust(kApiHost));
  auto reply = client.send(get("https://" + kApiHost + ":" + std::to_string(server.port()) + "/x"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header carries the name from the URL, not the address it was mapped to.
  EXPECT_EQ(requests[0].headers["host"], kApiHost + ":" + std::to_string(server.port()));
}

TEST_F(HttpClientTls, RefusesAnotherHostNameOrAnUnknownAuthority) {
  TestBackendServer server([](const RecordedRequest&) { return json_reply(200, "{}"); },
                           &certificates());
  const std::string port = ":" + std::to_string(server.port());
  const std::string other_host = "other." + kDomain;

  // The authority is trusted and the name leads to the server, so the name missing from the
  // certificate is the only reason to fail.
  auto wrong_name = make_client(std::chrono::seconds(10), trust(other_host))
                        .send(get("https://" + other_host + port + "/"));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error(), "TLS handshake with " + other_host +
                                    " failed: certificate verify failed (SSL routines) (the "
                                    "certificate is not valid for " +
                                    other_host + ")");

  // The opposite case: the name is right, but the authority that signed the certificate is not
  // given.
  TlsTestTrust no_authority;
  no_authority.host_addresses = {{kApiHost, "127.0.0.1"}};
  auto untrusted = make_client(std::chrono::seconds(10), no_authority)
                       .send(get("https://" + kApiHost + port + "/"));
  ASSERT_FALSE(untrusted.ok());
  // The closing words are OpenSSL's own text for the failed check, so this comparison depends on
  // the library's wording.
  EXPECT_EQ(untrusted.error(), "TLS handshake with " + kApiHost +
                                   " failed: certificate verify failed (SSL routines) (unable to "
                                   "get local issuer certificate)");

  EXPECT_TRUE(server.requests().empty());
  // The server may count a failed handshake slightly after the client has returned, hence the
  // wait. Two failures are expected, one for each client above.
  EXPECT_TRUE(wait_until([&] { return server.failed_handshakes() == 2; }));
}

TEST_F(HttpClientTls, PlainHttpToATlsServerIsATransportFailure) {
  TestBackendServer server([](const RecordedRequest&) { return json_reply(200, "{}"); },
                           &certificates());
  // The shorter limit bounds the test should both sides end up waiting for each other. No error
  // text is checked, only that no reply comes back.
  auto reply = make_client(std::chrono::seconds(3))
                   .send(get("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  EXPECT_FALSE(reply.ok());
}

TEST(HttpClientSetup, ReportsAnUnreadableAuthorityFile) {
  HttpClientOptions options;
  options.test.extra_ca_file = "/nonexistent/ca.pem";
  // The authority file is loaded when the client is created, so a bad path shows up here and not
  // at the first request.
  auto client = HttpClient::create(options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().rfind("could not load the certificate authority file: ", 0), 0u);
}

}  // namespace
}  // namespace corvanta::testing
