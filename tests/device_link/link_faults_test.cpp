// Exactly once under faults: a hosted terminal runtime with fake Claude
// agents in real terminals forwards about a thousand terminal events while
// the development backend drops the connection at random points (before and
// after acknowledgements, halfway through a frame, during replays), restarts
// twice (once announced, once killed), and delivers every invoke twice.
// Afterwards the backend holds each event the desktop produced, none lost and
// none invented, in order per terminal, and every invoke acted once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "account/session_verifier.h"
#include "device_link/link_controller.h"
#include "launch_fixture.h"
#include "link_backend.h"
#include "terminals/event_receiver/event_receiver.h"
#include "terminals/questions/provider_questions.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTerminals = 4;
constexpr int kPromptsPerTerminal = 80;
constexpr int kInvokes = 50;

bool forwarded_kind(const std::string& kind) {
  static const std::set<std::string> kinds = {
      "session.started",           "session.ended",          "turn.prompt-submitted",
      "turn.completed",            "turn.stopped",           "input.attention-requested",
      "input.permission-requested", "input.elicitation-requested"};
  return kinds.count(kind) != 0;
}

// Tells the link everything and keeps the desktop's own account of it. One
// lock around both keeps the account in the order the link was told.
class CountingObserver : public TerminalObserver {
 public:
  explicit CountingObserver(std::shared_ptr<TerminalObserver> inner) : inner_(std::move(inner)) {}

  void record_changed(const TerminalRecord& record) override {
    std::lock_guard lock(lock_);
    ++records[record.id];
    ++total;
    inner_->record_changed(record);
  }
  void provider_event(const TerminalRecord& record,
                      const ProviderEventEnvelope& envelope) override {
    std::lock_guard lock(lock_);
    if (forwarded_kind(envelope.kind)) {
      provider[record.id].push_back(envelope.id);
      ++total;
    }
    inner_->provider_event(record, envelope);
  }
  void prompt_sent(const TerminalRecord& record, const std::string& message_id,
                   const std::string& prompt) override {
    std::lock_guard lock(lock_);
    prompts[record.id].push_back(prompt);
    ++total;
    inner_->prompt_sent(record, message_id, prompt);
  }

  std::size_t count() {
    std::lock_guard lock(lock_);
    return total;
  }

  std::mutex lock_;
  std::map<std::string, std::vector<std::string>> provider, prompts;
  std::map<std::string, int> records;
  std::size_t total = 0;

 private:
  std::shared_ptr<TerminalObserver> inner_;
};

int loopback_listener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// The event frames the backend stored, in arrival order.
std::vector<Json> stored_events(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '}') out.push_back(Json::parse(line));
  }
  return out;
}

// The hooks the plug-in setup writes for Claude Code: a session start and
// each turn's prompt and stop reach the receiver.
Json claude_settings() {
  const std::string command =
      "\"$CORVANTA_TERMINAL_HOOK_BIN\" --terminal-hook --provider claude-code --delivery async";
  Json group = Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}, {"timeout", 600}}})}};
  return Json{{"hooks",
               {{"SessionStart", Json::array({group})},
                {"UserPromptSubmit", Json::array({group})},
                {"Stop", Json::array({group})}}}};
}

class LinkFaults : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    backend_ = std::make_unique<LinkBackend>(LinkBackendOptions{false, {"--event-log", logs_.file("events.jsonl")}});
    user_ = backend_->create_user("faults@example.com");
    ASSERT_TRUE(
        terminal_runtime_->set_principal(*principal_scope_id(backend_->origin(), user_.user_id)));
    std::filesystem::create_directories(home_.file("project/.claude"));
    write_file(home_.file("project/.claude/settings.json"), json_pretty(claude_settings()));

    questions_ = std::make_shared<ProviderQuestions>();
    terminal_runtime_->set_question_hooks(question_hooks_for(questions_));
    int fd = loopback_listener();
    ASSERT_GE(fd, 0);
    set_event_endpoint("http://127.0.0.1:" + std::to_string(port_of(fd)) + "/v1/terminal-events");
    auto receiver = EventReceiver::start(fd, terminal_runtime_, questions_);
    ASSERT_TRUE(receiver) << receiver.error();
    receiver_ = std::move(receiver).value();

    auto setup = device_link::load_device_link(link_dir_.path(), "com.corvanta.desktop.beta", "0.1.0-test");
    ASSERT_TRUE(setup);
    device_link::DeviceLinkOptions options;
    options.data_dir = link_dir_.path();
    options.app_version = "0.1.0-test";
    options.terminals_enabled = true;
    options.timings.heartbeat_second = 100ms;
    options.timings.backoff = [](std::uint32_t attempt) { return attempt == 0 ? 0ms : 30ms; };
    std::weak_ptr<TerminalRuntime> weak = terminal_runtime_;
    options.set_terminal_channel = [this, weak](const std::string& terminal, const std::string& channel) -> Status {
      ++channel_calls_;
      auto runtime = weak.lock();
      auto changed = runtime->set_channel(terminal, channel);
      if (!changed) return std::move(changed).take_error();
      return {};
    };
    options.open_questions = [q = questions_](const std::string& id) -> std::uint64_t {
      return q->open_question_count(id);
    };
    auto created = device_link::DeviceLinkController::create(std::move(setup).value(), std::move(options));
    ASSERT_TRUE(created);
    link_ = std::move(created).value();
    observer_ = std::make_shared<CountingObserver>(link_->observer());
    terminal_runtime_->set_observer(observer_);
  }

  void TearDown() override {
    if (link_) link_->restart_link(std::nullopt);
    LaunchTest::TearDown();
    receiver_.reset();
    link_.reset();
  }

  TempDir logs_, link_dir_;
  std::unique_ptr<LinkBackend> backend_;
  TestUser user_;
  std::shared_ptr<ProviderQuestions> questions_;
  std::unique_ptr<EventReceiver> receiver_;
  std::shared_ptr<device_link::DeviceLinkController> link_;
  std::shared_ptr<CountingObserver> observer_;
  std::atomic<int> channel_calls_{0};
};

TEST_F(LinkFaults, EveryEventArrivesOnceInOrderAndEveryInvokeActsOnce) {
  ASSERT_TRUE(link_->set_enabled(true));
  auto bound = link_->bind_principal(backend_->base_url(), user_.access_token, std::nullopt);
  ASSERT_TRUE(bound) << bound.error();
  auto state = [&] { return link_->status()["state"].get<std::string>(); };
  ASSERT_TRUE(wait_until([&] { return state() == "online"; }, 20s)) << link_->status().dump();
  const std::string device = link_->status()["deviceId"];

  std::vector<std::string> terminals;
  std::string scope;
  for (int i = 0; i < kTerminals; ++i) {
    CreateTerminalInput input;
    input.workspace_id = "ws-1";
    input.title = "Agent " + std::to_string(i);
    input.provider = TerminalProvider::claude_code;
    input.cwd = home_.file("project");
    auto record = terminal_runtime_->create(input);
    ASSERT_TRUE(record) << record.error();
    terminals.push_back(record->id);
    scope = record->scope_id;
  }

  // Faults from here on.
  backend_->post("/__test/link/config", Json{{"dropRate", 0.04}});
  std::vector<std::thread> prompters;
  for (const auto& id : terminals) {
    prompters.emplace_back([&, id] {
      for (int n = 0; n < kPromptsPerTerminal; ++n) {
        // The link keeps 512 unacknowledged events and drops the oldest
        // beyond them, by design; on a slow machine the acknowledgements
        // lag, and the agents wait for them instead of losing events.
        (void)wait_until(
            [&] {
              return link_->event_queues().queued_ids(scope).size() <
                     device_link::kEventsPerScope / 2;
            },
            30s);
        auto sent = terminal_runtime_->prompt(id, "prompt " + std::to_string(n));
        if (!sent) ADD_FAILURE() << sent.error();
        std::this_thread::sleep_for(15ms);
      }
    });
  }

  // Invokes, each delivered twice and retried with the same id until
  // answered; every tenth comes again later, after the next one has acted.
  int deliveries = 0;
  auto invoke = [&](int n) {
    const std::string id = "set-" + std::to_string(n);
    for (int tries = 0; tries < 300; ++tries) {
      auto response = backend_->request(
          HttpMethod::post, "/__test/link/invoke",
          Json{{"deviceId", device}, {"id", id}, {"method", "terminal.set_channel"},
               {"params", {{"terminalId", terminals[0]}, {"channelId", "chan-" + std::to_string(n)}}},
               {"repeat", 2}, {"waitMs", 2000}});
      if (response.status == 200) {
        deliveries += 2;
        Json reply = Json::parse(response.body);
        if (!reply["result"].is_null()) return reply["result"];
      }
      std::this_thread::sleep_for(30ms);
    }
    return Json();
  };
  std::map<std::string, std::uint64_t> drops;
  auto count_drops = [&] {
    const Json reply = backend_->get("/__test/link/drops");
    for (auto& [point, count] : reply["drops"].items()) {
      drops[point] += count.get<std::uint64_t>();
    }
  };
  std::vector<Json> answers;
  for (int n = 0; n < kInvokes; ++n) {
    if (n == kInvokes / 3 || n == 2 * kInvokes / 3) {
      count_drops();
      backend_->stop(n == kInvokes / 3);  // announced with 4005, then killed without a word
      backend_->start();
    }
    Json result = invoke(n);
    ASSERT_FALSE(result.is_null()) << n;
    EXPECT_EQ(result["ok"], true) << result.dump();
    answers.push_back(result);
    if (n % 10 == 1) {
      EXPECT_EQ(invoke(n - 1), answers[static_cast<std::size_t>(n - 1)]);
    }
  }
  for (auto& t : prompters) t.join();
  // Each agent has answered every prompt: a session start, then a prompt and
  // a stop per turn.
  const std::size_t turns_done = 1 + 2 * static_cast<std::size_t>(kPromptsPerTerminal);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(observer_->lock_);
    for (const auto& id : terminals) {
      if (observer_->provider[id].size() < turns_done) return false;
    }
    return true;
  }, 90s));

  // Settle without faults until the backend holds as many distinct events as
  // the desktop produced, then look for anything extra.
  backend_->post("/__test/link/config", Json{{"dropRate", 0}});
  std::vector<Json> stored;
  std::map<std::string, std::vector<Json>> by_id;
  auto distinct = [&] {
    stored = stored_events(logs_.file("events.jsonl"));
    by_id.clear();
    for (auto& entry : stored) by_id[entry["frame"]["id"]].push_back(entry);
    return by_id.size();
  };
  // Settled once the desktop has nothing left unacknowledged: the backend
  // stores an event before it acknowledges it, and only unacknowledged
  // events are sent again, so no copy is still on its way.
  std::size_t expected = 0;
  EXPECT_TRUE(wait_until([&] {
    expected = observer_->count();
    return link_->event_queues().queued_ids(scope).empty() && distinct() >= expected &&
           observer_->count() == expected;
  }, 60s)) << distinct() << " of " << observer_->count() << ", "
           << link_->event_queues().queued_ids(scope).size() << " unacknowledged";
  EXPECT_EQ(distinct(), expected);
  EXPECT_GE(expected, 1000u);

  // Exactly once by id: a repeat is a replay on a later connection, never a
  // second copy on the same one, and it is the same frame.
  std::size_t duplicates = 0;
  for (auto& [id, copies] : by_id) {
    std::set<std::string> connections;
    for (auto& copy : copies) {
      EXPECT_TRUE(connections.insert(copy["connectionId"]).second) << id;
      EXPECT_EQ(copy["frame"], copies[0]["frame"]) << id;
    }
    duplicates += copies.size() - 1;
  }

  // Order per terminal: first arrivals follow the order the link was told.
  std::map<std::string, std::vector<std::string>> provider, prompts, channels;
  std::map<std::string, int> records;
  std::set<std::string> seen;
  for (auto& entry : stored) {
    const Json& frame = entry["frame"];
    if (!seen.insert(frame["id"].get<std::string>()).second) continue;
    const std::string terminal = frame["terminalId"];
    const std::string kind = frame["kind"];
    const Json& payload = frame["payload"];
    if (kind == "provider.event") provider[terminal].push_back(payload["eventId"]);
    if (kind == "pelloran.message") prompts[terminal].push_back(payload["text"]);
    if (kind == "terminal.upserted" || kind == "terminal.archived") ++records[terminal];
    if (kind == "terminal.upserted" && payload["channelId"].is_string()) {
      auto& list = channels[terminal];
      if (list.empty() || list.back() != payload["channelId"]) list.push_back(payload["channelId"]);
    }
  }
  {
    std::lock_guard lock(observer_->lock_);
    for (const auto& id : terminals) {
      EXPECT_EQ(provider[id], observer_->provider[id]) << id;
      EXPECT_EQ(prompts[id], observer_->prompts[id]) << id;
      EXPECT_EQ(records[id], observer_->records[id]) << id;
    }
  }
  // Every invoke changed the channel once, in order; repeats never ran again.
  std::vector<std::string> wanted;
  for (int n = 0; n < kInvokes; ++n) wanted.push_back("chan-" + std::to_string(n));
  EXPECT_EQ(channels[terminals[0]], wanted);
  EXPECT_EQ(channel_calls_.load(), kInvokes);

  count_drops();
  std::cout << "[ figures  ] events " << expected << " (provider, prompts, record changes); "
            << stored.size() << " event frames stored, " << duplicates << " of them replays of "
            << "unacknowledged events; invokes " << kInvokes << " + " << kInvokes / 10
            << " late repeats, " << deliveries << " deliveries, " << channel_calls_.load()
            << " channel changes run; drops before ack " << drops["beforeAck"] << ", after ack "
            << drops["afterAck"] << ", mid-frame " << drops["midFrame"]
            << "; backend restarts 2 (one announced, one killed)" << std::endl;
}

}  // namespace
}  // namespace corvanta::testing
