// A terminal runtime hosted in the test with the event receiver serving on
// a loopback port, terminals put straight into the registry (with a token
// and, when live, a stand-in live session), and the emitted events kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "runtime_host.h"
#include "terminals/event_receiver/event_receiver.h"
#include "terminals/history/terminal_record.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"
#include "test_support.h"

namespace corvanta::testing {

struct HttpReply {
  int status = 0;  // 0 when no answer could be read
  std::string head;
  std::string body;
};

/// One client connection written and read with plain sockets.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  /// Reads until the server closes; status 0 when nothing came in time.
  HttpReply read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close();

 private:
  int fd_ = -1;
};

/// "Bearer {token}".
std::string bearer(const std::string& token);

/// A POST of `body` to /v1/terminal-events with these headers.
std::string event_request(const std::string& body, const std::optional<std::string>& authorization,
                          const std::optional<std::string>& content_type = "application/json");

class ReceiverTest : public ::testing::Test {
 protected:
  static constexpr const char* kScope = "[\"https://corvanta.example\",\"user-1\"]";
  static constexpr const char* kWorkspace = "workspace-1";

  void SetUp() override;
  void TearDown() override;

  /// How long a blocking event is held in this fixture.
  virtual std::chrono::milliseconds answer_wait() const { return std::chrono::seconds(30); }
  /// The receiver's connection cap and request deadline in this fixture.
  virtual ReceiverLimits limits() const { return {}; }

  /// A running terminal of this device and scope with an events token.
  TerminalRecord add_terminal(TerminalProvider provider, bool live = true);
  void put_record(const TerminalRecord& record);

  /// A valid envelope from `record`'s agent.
  Json envelope(const TerminalRecord& record, const std::string& kind,
                const std::string& id = "") const;

  HttpReply post(const std::string& raw_request);
  HttpReply post_event(const TerminalRecord& record, const Json& envelope);
  /// Sends without reading the reply.
  std::unique_ptr<RawConnection> send_event(const TerminalRecord& record, const Json& envelope);

  std::string token_of(const TerminalRecord& record) const;

  /// Payloads of the events emitted under `name`, oldest first.
  std::vector<Json> emitted(const std::string& name);
  bool wait_for_emitted(const std::string& name, std::size_t count);

  TempDir dir_;
  std::unique_ptr<RuntimeHost> host_;
  // The runtime as the receiver and the question tables see it.
  std::shared_ptr<TerminalRuntime> terminal_runtime_;
  std::shared_ptr<ProviderQuestions> questions_;
  std::unique_ptr<EventReceiver> receiver_;
  std::uint16_t port_ = 0;

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, Json>> emitted_;
  int next_id_ = 0;
};

}  // namespace corvanta::testing
