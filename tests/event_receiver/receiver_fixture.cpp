/*
 * Starts an event receiver on a kernel-chosen loopback port for each test and talks to it over
 * plain sockets. SetUp wires a hosted runtime, the question table and the receiver together, and
 * TearDown undoes this with the receiver first. Tests register a terminal, build an envelope for
 * it, and post it under the terminal's token; the reply comes back parsed, while events the
 * runtime emits are collected under a lock to be polled.
 */
#include "receiver_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/uuid.h"

namespace corvanta::testing {

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);
}

RawConnection::~RawConnection() { close(); }

// Resetting the descriptor makes a second call harmless: the destructor runs this again after an
// explicit close, and by then the same number could belong to another socket.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and stop reading before the whole body is in.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Collects bytes until the peer closes, so it depends on the "Connection: close" that
// event_request sends. Running out of time gives status 0 even if part of an answer had arrived.
HttpReply RawConnection::read_reply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  char buffer[8192];
  while (true) {
    // Recomputed on each pass so that interrupted or partial reads share one deadline instead of
    // restarting the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HttpReply{};
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return HttpReply{};
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error ends reading just as a close does, so an answer that arrived before a reset
    // is still parsed.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpReply reply;
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.head = data.substr(0, head_end);
  reply.body = data.substr(head_end + 4);
  auto space = reply.head.find(' ');
  // For "HTTP/1.1 200 OK" the first space is at index 8, and atoi reads 200 from index 9 and stops
  // at the next space.
  if (space != std::string::npos) reply.status = std::atoi(reply.head.c_str() + space + 1);
  return reply;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// An empty optional leaves its header out altogether, which lets a test send a request with no
// authorization or no content type. The length is counted in bytes, so a body of "{}" announces 2.
std::string event_request(const std::string& body, const std::optional<std::string>& authorization,
                          const std::optional<std::string>& content_type) {
  std::string request = "POST /v1/terminal-events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (authorization) request += "Authorization: " + *authorization + "\r\n";
  if (content_type) request += "Content-Type: " + *content_type + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return request + body;
}

void ReceiverTest::SetUp() {
  host_ = std::make_unique<RuntimeHost>(true, dir_.path());
  terminal_runtime_ = host_->runtime();
  LoadedHistory history;
  history.device_id = new_uuid();
  terminal_runtime_->install_history(std::move(history), std::nullopt);
  ASSERT_TRUE(terminal_runtime_->set_principal(std::string(kScope)));
  // The emitter captures this fixture, so TearDown has to clear it before the members it writes to
  // are destroyed.
  terminal_runtime_->set_event_emitter([this](std::string_view name, const Json& payload) {
    std::lock_guard lock(lock_);
    emitted_.emplace_back(std::string(name), payload);
  });
  questions_ = std::make_shared<ProviderQuestions>(answer_wait());
  // The hook holds the question table weakly, so the runtime storing it does not keep the table
  // alive; once the table is gone the hook does nothing.
  std::weak_ptr<ProviderQuestions> questions = questions_;
  QuestionHooks hooks;
  hooks.forget_questions = [questions](const std::string& terminal_id) {
    if (auto q = questions.lock()) q->forget_terminal_questions({terminal_id});
  };
  terminal_runtime_->set_question_hooks(std::move(hooks));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so bind picks a free one and getsockname is needed afterwards to learn
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
  auto started = EventReceiver::start(fd, terminal_runtime_, questions_, limits());
  ASSERT_TRUE(started) << started.error();
  receiver_ = std::move(started).value();
}

// The receiver goes first, while the runtime and questions it was started with are still in place;
// only then are the hooks and the emitter taken away.
void ReceiverTest::TearDown() {
  receiver_.reset();
  terminal_runtime_->set_question_hooks({});
  terminal_runtime_->set_event_emitter(nullptr);
}

// The scope and device match what SetUp installed in the runtime. The record is returned by value,
// so a test that changes its copy must pass it to put_record for the host to see the change.
TerminalRecord ReceiverTest::add_terminal(TerminalProvider provider, bool live) {
  TerminalRecord record;
  record.id = new_uuid();
  record.scope_id = kScope;
  record.device_id = terminal_runtime_->device_id();
  record.workspace_id = kWorkspace;
  record.channel_id = "channel-1";
  record.title = "Agent";
  record.provider = provider;
  record.cwd = "/";
  record.status = TerminalStatus::running;
  record.created_at = 1000;
  record.updated_at = 1000;
  put_record(record);
  host_->set_events_token(record.id, new_uuid());
  if (live) host_->put_session(record.id);
  return record;
}

void ReceiverTest::put_record(const TerminalRecord& record) { host_->put_record(record); }

Json ReceiverTest::envelope(const TerminalRecord& record, const std::string& kind,
                            const std::string& id) const {
  // Shared by all tests in the process, so successive envelopes get successive times: call 61
  // yields 10:01:01. The minutes wrap after 3600 calls.
  static int counter = 0;
  ++counter;
  char occurred[64];
  std::snprintf(occurred, sizeof occurred, "2024-05-01T10:%02d:%02d.000+00:00", counter / 60 % 60,
                counter % 60);
  Json json = Json::object();
  json["schema"] = "corvanta.terminal-event.v1";
  // Passing an explicit id lets a test send the same event twice; otherwise each envelope is
  // distinct.
  json["id"] = id.empty() ? new_uuid() : id;
  json["occurredAt"] = occurred;
  json["provider"] = std::string(provider_id(record.provider));
  json["kind"] = kind;
  json["blocking"] = false;
  json["terminal"] = Json{{"id", record.id}};
  json["session"] = Json::object();
  json["event"] = Json{{"hook_event_name", "Hook"}};
  return json;
}

std::string ReceiverTest::token_of(const TerminalRecord& record) const {
  return host_->events_token(record.id);
}

HttpReply ReceiverTest::post(const std::string& raw_request) {
  RawConnection connection(port_);
  connection.send(raw_request);
  return connection.read_reply();
}

HttpReply ReceiverTest::post_event(const TerminalRecord& record, const Json& envelope) {
  return post(event_request(json_compact(envelope), bearer(token_of(record))));
}

// The caller owns the open connection: letting the pointer go hangs up on the receiver, and
// keeping it allows read_reply later.
std::unique_ptr<RawConnection> ReceiverTest::send_event(const TerminalRecord& record,
                                                        const Json& envelope) {
  auto connection = std::make_unique<RawConnection>(port_);
  connection->send(event_request(json_compact(envelope), bearer(token_of(record))));
  return connection;
}

std::vector<Json> ReceiverTest::emitted(const std::string& name) {
  std::lock_guard lock(lock_);
  std::vector<Json> payloads;
  for (const auto& [event, payload] : emitted_) {
    if (event == name) payloads.push_back(payload);
  }
  return payloads;
}

// Passes on at least `count` events, so extra ones do not fail it. Each poll takes the lock inside
// emitted(), so the caller must not hold it.
bool ReceiverTest::wait_for_emitted(const std::string& name, std::size_t count) {
  return wait_until([&] { return emitted(name).size() >= count; });
}

}  // namespace corvanta::testing
