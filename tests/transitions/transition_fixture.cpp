/*
 * Gives the transition tests real processes, hand-made records and a view of what a commit did.
 * SetUp routes announcements and prune calls through the fixture, which logs them under one lock
 * and passes the prunes on to a real ProviderQuestions. Tests create live terminals through the
 * runtime or put in records of earlier runs, run a transition, then compare the registry, the
 * history file and the logs. StrayGroup adds a process group that no session owns, and dropping
 * CAP_KILL for one thread makes a signal fail.
 */
#include "transition_fixture.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/uuid.h"
#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/history/history_file.h"
#include "terminals/runtime/scope_cleanup.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta::testing {

StrayGroup::StrayGroup(bool other_user) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The group goes first, because after setuid the child may no longer change it. A failure
    // exits before sleep starts, so identity_ stays empty and the tests notice.
    if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return;
  ::setpgid(pid_, pid_);  // either side may get there first
  // The identity only counts once the child runs sleep rather than a copy of us.
  wait_until([&] {
    auto read = read_process_identity(static_cast<std::uint32_t>(pid_));
    if (read && read->executable.ends_with("/sleep")) identity_ = *read;
    return identity_.has_value();
  });
}

StrayGroup::~StrayGroup() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; without the retry the child could remain a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool StrayGroup::alive() const {
  return pid_ > 0 && process_group_exists(static_cast<std::uint32_t>(pid_));
}

bool run_without_kill_capability(const std::function<void()>& work) {
  bool dropped = false;
  // Capabilities are per thread; the raw system calls change only this one.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capability bits over two 32-bit words. CAP_KILL is 5, so its bit, 1 <<
    // 5 = 32, lies in data[0].
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    if ((data[0].effective & (1u << CAP_KILL)) == 0) return;
    // Nothing is restored afterwards, since the changed thread ends right after the work.
    data[0].effective &= ~(1u << CAP_KILL);
    if (::syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    work();
  }).join();
  return dropped;
}

void TransitionTest::SetUp() {
  LifecycleTest::SetUp();
  // The base fixture keeps only record announcements; these tests look at
  // the provider-event announcements too.
  runtime_->set_event_emitter([this](std::string_view event, const Json& payload) {
    std::lock_guard lock(events_lock_);
    emitted_.emplace_back(std::string(event), payload);
  });
  // Wired as start-up wires them, with the calls recorded on the way.
  questions_ = std::make_shared<ProviderQuestions>();
  // The hooks live in the runtime; a strong pointer there would keep the questions alive as long
  // as the hooks.
  std::weak_ptr<ProviderQuestions> weak = questions_;
  QuestionHooks& hooks = runtime_->question_hooks;
  auto recorded_forget = hooks.forget_questions;
  hooks.forget_questions = [weak, recorded_forget](const std::string& id) {
    recorded_forget(id);
    if (auto questions = weak.lock()) questions->forget_terminal_questions({id});
  };
  hooks.prune_provider_events = [this, weak](const std::optional<std::string>& scope,
                                             const std::set<std::string>& ids) {
    {
      // Released before the prune below, because the emitter takes the same lock and would block
      // on an announcement made during the prune.
      std::lock_guard lock(events_lock_);
      prunes_.emplace_back(scope, ids);
    }
    if (auto questions = weak.lock()) questions->prune_provider_events(scope, ids);
  };
}

void TransitionTest::TearDown() {
  LifecycleTest::TearDown();
  // The hook captures this fixture, so it must not outlive it; it stays in place until the base
  // teardown is done.
  runtime_->question_hooks.prune_provider_events = nullptr;
}

AccessState TransitionTest::access() {
  auto access = runtime_->access.lock();
  return *access;
}

// Writes the state directly: unlike set_principal, it stops no terminals.
void TransitionTest::set_access(std::optional<std::string> scope, bool open) {
  auto access = runtime_->access.lock();
  access->principal_scope = std::move(scope);
  access->access_open = open;
}

TerminalRecord TransitionTest::live_terminal(const std::string& scope, const std::string& title) {
  // A terminal gets the scope bound at its creation, so the wanted scope is bound for just that
  // call and the old state put back, even when creation fails. This lets terminals of two scopes
  // run side by side.
  const AccessState before = access();
  set_access(scope, true);
  CreateTerminalInput input = create_input();
  input.title = title;
  auto created = terminal_runtime_->create(input);
  set_access(before.principal_scope, before.access_open);
  EXPECT_TRUE(created) << created.error();
  if (!created) return {};
  EXPECT_TRUE(is_live(created->id));
  return *created;
}

TerminalRecord TransitionTest::earlier_run(const std::string& scope, const std::string& title,
                                           std::optional<ProcessIdentity> identity) {
  TerminalRecord record = make_record();
  record.scope_id = scope;
  record.title = title;
  record.cwd = project_;
  record.status = TerminalStatus::running;
  record.launch_guard_version = kLaunchGuardVersion;
  // Read before the next line moves the identity away.
  if (identity) record.process_id = identity->process_id;
  record.process_identity = std::move(identity);
  record.run_nonce = new_uuid();
  record.created_at = record.updated_at = 1000;
  return put_record(std::move(record));
}

TerminalRecord TransitionTest::legacy_record(const std::string& scope, const std::string& title) {
  TerminalRecord record = make_record();
  record.scope_id = scope;
  record.title = title;
  record.cwd = project_;
  record.status = TerminalStatus::running;
  // With no launch guard and no identity, nothing can prove that process 55 is the one recorded.
  record.launch_guard_version = 0;
  record.process_id = 55;
  record.created_at = record.updated_at = 1000;
  return put_record(std::move(record));
}

void TransitionTest::stop_everything() {
  OperationLock operation(*runtime_);
  ASSERT_TRUE(scope_cleanup(*runtime_, operation, std::nullopt, StopReason::stopped_by_app_quit));
}

bool TransitionTest::has_event_token(const std::string& id) {
  auto event_tokens = runtime_->event_tokens.lock();
  return event_tokens->count(id) != 0;
}

std::optional<TerminalRecord> TransitionTest::saved(const std::string& id) {
  auto history = parse_stored_terminals(read_file(runtime_->history_path));
  EXPECT_TRUE(history) << history.error();
  if (!history) return std::nullopt;
  for (const auto& record : history->terminals) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

std::vector<std::string> TransitionTest::announced_ids() {
  std::vector<std::string> ids;
  for (const Json& record : emitted("corvanta-terminal-changed")) ids.push_back(record["id"]);
  return ids;
}

std::vector<Json> TransitionTest::emitted(const std::string& event) {
  std::lock_guard lock(events_lock_);
  std::vector<Json> payloads;
  for (const auto& [name, payload] : emitted_) {
    if (name == event) payloads.push_back(payload);
  }
  return payloads;
}

void TransitionTest::clear_emitted() {
  std::lock_guard lock(events_lock_);
  emitted_.clear();
}

std::vector<std::pair<std::optional<std::string>, std::set<std::string>>>
TransitionTest::prunes() {
  std::lock_guard lock(events_lock_);
  return prunes_;
}

// An empty string means the gate is open. The ticket ends with this call and is not handed to the
// test.
std::string TransitionTest::gate_error() {
  auto ticket = terminal_runtime_->gate();
  return ticket ? std::string() : ticket.error();
}

ProviderEventEnvelope TransitionTest::envelope(const TerminalRecord& record,
                                               const std::string& kind, const Json& event) {
  Json sent = Json::object();
  sent["schema"] = std::string(kEnvelopeSchema);
  // A fresh ID each time keeps two envelopes of the same kind apart.
  sent["id"] = new_uuid();
  sent["occurredAt"] = "2024-05-01T10:00:00.000+00:00";
  sent["provider"] = std::string(provider_id(record.provider));
  sent["kind"] = kind;
  sent["blocking"] = false;
  sent["terminal"] = Json{{"id", record.id}};
  sent["session"] = Json::object();
  sent["event"] = event.is_null() ? Json{{"hook_event_name", "Hook"}} : event;
  ProviderEventEnvelope decoded = envelope_from_json(sent);
  normalize_envelope(decoded, record);
  return decoded;
}

}  // namespace corvanta::testing
