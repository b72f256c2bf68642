// What leaves the machine about a terminal: masking, the path rules, the
// payloads, and the per-account queues with their limits.
#include <gtest/gtest.h>

#include "device_link/event_forwarder.h"
#include "device_link/event_payloads.h"
#include "device_link/event_queues.h"
#include "device_link/event_text.h"

namespace corvanta::device_link {
namespace {

const std::string kBullets = "\u2022\u2022\u2022\u2022";

TEST(Masking, SecretsInCommands) {
  struct Case {
    std::string command, shown;
  };
  const Case cases[] = {
      {"export API_KEY=abc123 && curl -H \"Authorization: Bearer sk-live-123\" https://x.dev",
       "export API_KEY=" + kBullets + " && curl -H \"Authorization: Bearer " + kBullets + "\" https://x.dev"},
      {"tool --token=hunter2 run", "tool --token=" + kBullets + " run"},
      {"echo '" + std::string(40, 'A') + "'", "echo " + kBullets},
      {"echo '" + std::string(31, 'A') + "'", "echo '" + std::string(31, 'A') + "'"},
      {"ls   -la\t/tmp", "ls -la /tmp"},
      {"a=1 PASSWORDLESS=x", "a=1 PASSWORDLESS=" + kBullets},
      {"curl -H 'authorization: bearer', next", "curl -H 'authorization: bearer', " + kBullets},
      // Passwords of mysql clients, URL credentials and secret headers.
      {"mysql -u root -ps3cret db", "mysql -u root -p" + kBullets + " db"},
      {"docker exec db /usr/bin/mariadb-dump -phunter2", "docker exec db /usr/bin/mariadb-dump -p" + kBullets},
      {"g++ -pthread -pedantic a.cc", "g++ -pthread -pedantic a.cc"},
      {"pgcli --password hunter2 db", "pgcli --password " + kBullets + " db"},
      {"git clone https://bob:s3cret@example.com/x.git",
       "git clone https://" + kBullets + "@example.com/x.git"},
      {"curl https://ghp_abc@example.com/a?b=c@d", "curl https://" + kBullets + "@example.com/a?b=c@d"},
      {"curl https://example.com/@me", "curl https://example.com/@me"},
      {"curl -H 'X-Api-Token: abc123' x", "curl -H 'X-Api-Token: " + kBullets + "' x"},
      {"curl -H X-Secret-Key:abc123 x", "curl -H X-Secret-Key:" + kBullets + " x"},
      {"curl -H 'Accept: json' x", "curl -H 'Accept: json' x"},
      // Words split at Unicode white space; an overlong or cut-short
      // sequence is no blank but part of its word.
      {"ls\u00a0-la\u3000/tmp", "ls -la /tmp"},
      {"a\xC0\xA0" "b \xE2\x80", "a\xC0\xA0" "b \xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_command(c.command), c.shown) << c.command;
  EXPECT_EQ(mask_command(std::string(200, 'x') + " tail"), kBullets);  // cut to 120 first
}

TEST(LocalPaths, Rule) {
  struct Case {
    const char* text;
    bool local;
  };
  const Case cases[] = {
      {"edit /home/me/project/src", true}, {"/etc/passwd", true},     {"/etc", false},  {"/etc/x/y", true},
      {"see //server", false},             {"a\\\\b", true},          {"at ~/notes", true},
      {"drive C:\\Users", true},           {"drive C:/x", true},      {"https://example.com/a/b", false},
      {"(/usr/lib/x)", true},              {"x/usr/lib/y", false},    {"ratio 1/2/3", false},
      {"`~/bin`", true},                   {"plain words", false},    {"/ a/b", false},
      // After anything that cannot be part of a path.
      {"line\n/home/alice/.ssh/id_rsa", true}, {"cat x|/home/a/b", true}, {"{/home/a/b}", true},
      {"a&&~/bin/x", true},                {"x>/tmp/a/b", true},      {"file.c/usr/lib", false},
      {"user@/srv/a", false},              {"v1.2/3/4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_local_path(c.text), c.local) << c.text;
}

TEST(LocalPaths, FolderLabelAndShownPath) {
  EXPECT_EQ(folder_label(" /home/me/project/ "), "project");
  EXPECT_EQ(folder_label("C:\\"), "workspace");
  EXPECT_EQ(folder_label("C:\\work\\api"), "api");
  EXPECT_EQ(folder_label(""), "workspace");
  struct Case {
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/me/project/src/main.rs", "src/main.rs"},
      {"/home/me/projectx/a.rs", "<outside-project>/a.rs"},
      {"/home/me/project", "<outside-project>/project"},
      {"/etc/hosts", "<outside-project>/hosts"},
      {"~/.ssh/config", "<outside-project>/config"},
      {"D:\\secret\\keys.txt", "<outside-project>/keys.txt"},
      {"src/lib.rs", "src/lib.rs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_path(c.path, "/home/me/project"), c.shown) << c.path;
  EXPECT_EQ(root_id("/definitely/not/here"), "r_" + [] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(fnv1a64("/definitely/not/here")));
    return std::string(hex);
  }());
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TerminalRecord record() {
  TerminalRecord r;
  r.id = "t-1";
  r.scope_id = R"(["http://127.0.0.1:1/","u"])";
  r.workspace_id = " ws-1 ";
  r.channel_id = "terminal:t-1";
  r.title = "Fix /home/me/project/src";
  r.provider = TerminalProvider::claude_code;
  r.cwd = "/home/me/project";
  r.status = TerminalStatus::running;
  r.updated_at = 42;
  return r;
}

ProviderEventEnvelope envelope(const std::string& kind, Json event) {
  ProviderEventEnvelope sent;
  sent.id = "ev-1";
  sent.kind = kind;
  sent.provider = "claude-code";
  sent.occurred_at = "nope";
  sent.event = std::move(event);
  return sent;
}

TEST(Payloads, UpsertedHidesPathsAndTerminalChannels) {
  Json payload = upserted_payload(record(), UpsertFacts{"approval", true, 2});
  EXPECT_EQ(payload["title"], "Claude Code \u00b7 project");
  EXPECT_TRUE(payload["channelId"].is_null());
  EXPECT_EQ(payload["folderLabel"], "project");
  EXPECT_EQ(payload["pendingQuestions"], 2);
  EXPECT_EQ(payload["remoteControl"], (Json{{"enabled", true}}));
  EXPECT_EQ(payload["lastEventAt"], 42);
  EXPECT_EQ(payload["rootId"].get<std::string>().size(), 18u);
}

TEST(Payloads, ProviderEventQuestions) {
  struct Case {
    std::string kind;
    Json event;
    std::string prompt;  // empty: no question
  };
  const Case cases[] = {
      {"input.permission-requested",
       Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "TOKEN=abc make"}}}},
       "Bash wants to run `TOKEN=" + kBullets + " make`."},
      {"input.permission-requested",
       Json{{"toolName", "Edit"}, {"toolInput", {{"file_path", "/home/me/project/a.rs"}}}},
       "Edit wants to access a.rs."},
      {"input.permission-requested",
       Json{{"tool_name", "Read"}, {"tool_input", {{"path", "/etc/hosts"}}}},
       "Read wants to access <outside-project>/hosts."},
      {"input.permission-requested", Json::object(), "A tool is waiting for your approval."},
      {"input.permission-requested",
       Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "cat /etc/x/y"}}}},
       "Claude Code needs an answer in project."},
      {"input.attention-requested", Json{{"title", "Look"}}, "Look"},
      {"input.elicitation-requested", Json::object(), "The provider has a question."},
      {"turn.completed", Json::object(), ""},
  };
  for (const auto& c : cases) {
    Json payload = provider_event_payload(record(), envelope(c.kind, c.event), "approval", 99);
    EXPECT_EQ(payload["at"], 99);
    if (c.prompt.empty()) {
      EXPECT_TRUE(payload["question"].is_null()) << c.kind;
    } else {
      EXPECT_EQ(payload["question"]["prompt"], c.prompt) << c.event.dump();
    }
  }
  Json stopped = provider_event_payload(record(), envelope("turn.stopped", Json{{"reason", "done"}}), "approval", 1);
  EXPECT_EQ(stopped["summary"], "done");
  EXPECT_FALSE(forwarded_provider_kind("input.permission-resolved"));
}

// What the backend receives for an event, to the byte.
TEST(Payloads, ProviderEventPayloadAsSent) {
  ProviderEventEnvelope sent =
      envelope("input.permission-requested",
               Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "ls -l"}}}});
  sent.occurred_at = "2024-05-01T10:00:01.500+00:00";
  EXPECT_EQ(json_compact(provider_event_payload(record(), sent, "approval", 99)),
            R"({"eventId":"ev-1","kind":"input.permission-requested","provider":"claude-code",)"
            R"("at":1714557601500,"question":{"questionId":"ev-1","kind":"permission",)"
            R"("prompt":"Bash wants to run `ls -l`.","options":[{"id":"allow","label":"Allow"},)"
            R"({"id":"deny","label":"Deny"}],"policy":"approval"},"summary":null})");
}

TEST(Queues, LimitsReplayAndAcknowledgement) {
  EventQueues queues;
  const std::string scope = "scope-a";
  for (int i = 0; i < 513; ++i) queues.forward(scope, "e" + std::to_string(i), "frame" + std::to_string(i));
  auto ids = queues.queued_ids(scope);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), "e1");

  std::vector<std::string> sent;
  auto channel = std::make_shared<OutboundChannel>(nullptr, kMaxUnwrittenEventBytes);
  queues.attach(scope, channel);
  for (auto& text : channel->take()) sent.push_back(text);
  EXPECT_EQ(sent.size(), 512u);
  EXPECT_EQ(sent.front(), "frame1");
  queues.forward(scope, "live", "live-frame");
  queues.forward("scope-b", "other", "other-frame");
  EXPECT_EQ(channel->take(), std::deque<std::string>{"live-frame"});
  queues.acknowledge(scope, "e1");
  queues.acknowledge(scope, "unknown");
  EXPECT_EQ(queues.queued_ids(scope).size(), 512u);  // 511 old + live
  EXPECT_EQ(queues.queued_ids(scope).front(), "e2");
  queues.detach();
  queues.forward(scope, "later", "later-frame");
  EXPECT_TRUE(channel->take().empty());
}

TEST(OutboundChannel, OverflowsPastItsUnwrittenBytesForGood) {
  int wakes = 0;
  OutboundChannel channel([&] { ++wakes; }, 10);
  EXPECT_TRUE(channel.push("aaaa"));
  EXPECT_TRUE(channel.push("bbbb"));
  EXPECT_EQ(channel.take().size(), 2u);  // taken, but not written yet
  EXPECT_FALSE(channel.push("ccc"));
  EXPECT_TRUE(channel.overflowed());
  EXPECT_FALSE(channel.push("c"));
  EXPECT_EQ(wakes, 2);  // the first frame and the overflow

  OutboundChannel written([] {}, 10);
  EXPECT_TRUE(written.push("aaaa"));
  EXPECT_TRUE(written.push("bbbb"));
  written.take();
  written.written(8);
  EXPECT_TRUE(written.push("cccccccccc"));
  EXPECT_FALSE(written.overflowed());
}

TEST(OutboundChannel, AFullReplayOfTheLargestEventsFits) {
  // A replay that could not fit would end every session it starts in.
  auto queues = std::make_shared<EventQueues>();
  EventForwarder forwarder(queues, [](const std::string&) { return UpsertFacts{}; });
  forwarder.prompt_sent(record(), "m-1", std::string(40000, '\x01'));
  auto channel = std::make_shared<OutboundChannel>(nullptr, kMaxUnwrittenEventBytes);
  queues->attach(record().scope_id, channel);
  auto frames = channel->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GT(frames.front().size(), 6u * 32000);
  EXPECT_LE(frames.front().size() * kEventsPerScope, kMaxUnwrittenEventBytes);
}

TEST(Queues, NinthScopeDropsTheLeastRecentlySignedIn) {
  EventQueues queues;
  for (int i = 0; i < 8; ++i) {
    queues.note_sign_in("s" + std::to_string(i));
    queues.forward("s" + std::to_string(i), "e", "f");
  }
  queues.note_sign_in("s0");  // signs in again: now the most recent
  queues.forward("s8", "e", "f");
  EXPECT_EQ(queues.queued_ids("s0").size(), 1u);
  EXPECT_TRUE(queues.queued_ids("s1").empty());
  EXPECT_EQ(queues.queued_ids("s8").size(), 1u);
}

TEST(Forwarder, FramesForTheOwningScopeOnly) {
  auto queues = std::make_shared<EventQueues>();
  EventForwarder forwarder(queues, [](const std::string&) { return UpsertFacts{}; });
  TerminalRecord unowned = record();
  unowned.scope_id = " ";
  forwarder.record_changed(unowned);
  forwarder.provider_event(record(), envelope("input.permission-resolved", Json::object()));
  EXPECT_TRUE(queues->queued_ids(record().scope_id).empty());

  auto channel = std::make_shared<OutboundChannel>(nullptr, kMaxUnwrittenEventBytes);
  queues->attach(record().scope_id, channel);
  TerminalRecord archived = record();
  archived.archived_at = 5;
  forwarder.record_changed(record());
  forwarder.record_changed(archived);
  forwarder.prompt_sent(record(), "m-1", "  hello  ");
  auto frames = channel->take();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& text : frames) {
    Json frame = Json::parse(text);
    EXPECT_EQ(frame["jamId"], "ws-1");
    kinds.push_back(frame["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"terminal.upserted", "terminal.archived", "pelloran.message"}));
  EXPECT_EQ(Json::parse(frames[2])["payload"]["text"], "hello");
  EXPECT_EQ(queues->queued_ids(record().scope_id).size(), 3u);
}

}  // namespace
}  // namespace corvanta::device_link
