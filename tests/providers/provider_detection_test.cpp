/*
 * Checks what detection reports for each provider: whether its agent is installed, whether it can
 * resume an exact session and whether the event bridge is ready. AgentBin builds a folder that
 * serves as the whole search path, and FAKE_AGENT_HELP changes how the fake agents answer the help
 * probe. The results are read by position, so their fixed order is part of what is tested. A
 * further test pins the JSON form of the results.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "terminals/providers/find_executable.h"
#include "terminals/providers/provider_detection.h"
#include "test_support.h"

namespace corvanta {
namespace {

using P = TerminalProvider;

// A private bin folder holding only the named fake agents and python3, so no
// agent installed on the machine can show up.
class AgentBin {
 public:
  // Links the named agents, then python3 if a system folder has it. A link that cannot be made is
  // reported through EXPECT in link(), and the test carries on.
  explicit AgentBin(const std::vector<std::string>& agents) {
    for (const auto& agent : agents) link(testing::fake_agents_dir() + "/" + agent, agent);
    auto python = resolve_executable("python3", "/usr/bin:/bin");
    if (python) link(*python, "python3");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  void link(const std::string& target, const std::string& name) {
    EXPECT_EQ(::symlink(target.c_str(), dir_.file(name).c_str()), 0) << name;
  }
  testing::TempDir dir_;
};

class ProviderDetection : public ::testing::Test {
 protected:
  // A value inherited from the caller's environment would change the help answers, so each test
  // starts without one.
  void SetUp() override { env_.set("FAKE_AGENT_HELP", std::nullopt); }
  testing::ScopedEnv env_;
};

TEST_F(ProviderDetection, ReportsTheFourAgentsInOrderWithTheirFlags) {
  AgentBin bin({"claude", "kimi"});
  auto infos = detect_provider_infos(bin.path(), true);
  ASSERT_TRUE(infos.ok()) << infos.error();
  ASSERT_EQ(infos->size(), 4u);

  struct Expected {
    P provider;
    bool installed, resume, bridge;
  };
  // The bridge flag is passed as true for all, yet it is reported only for the two installed
  // agents. Kimi is installed without exact resume, so the three flags do not simply follow one
  // another.
  const Expected expected[] = {
      {P::claude_code, true, true, true},
      {P::codex, false, false, false},
      {P::cursor, false, false, false},
      {P::kimi_code, true, false, true},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& info = (*infos)[i];
    EXPECT_EQ(info.provider, expected[i].provider) << i;
    EXPECT_EQ(info.installed, expected[i].installed) << i;
    EXPECT_EQ(info.supports_exact_resume, expected[i].resume) << i;
    EXPECT_EQ(info.event_bridge_ready, expected[i].bridge) << i;
  }
}

TEST_F(ProviderDetection, InstalledWithoutResumeWhenTheHelpLacksIt) {
  env_.set("FAKE_AGENT_HELP", "no-resume");
  AgentBin bin({"claude", "codex", "cursor-agent"});
  auto infos = detect_provider_infos(bin.path(), true);
  ASSERT_TRUE(infos.ok()) << infos.error();
  // Covers the first three positions only; the fourth agent is not linked into this folder.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE((*infos)[i].installed) << i;
    EXPECT_FALSE((*infos)[i].supports_exact_resume) << i;
    EXPECT_TRUE((*infos)[i].event_bridge_ready) << i;
  }
}

TEST_F(ProviderDetection, BridgeNotReadyWithoutOwnExecutable) {
  AgentBin bin({"claude", "codex", "cursor-agent", "kimi"});
  // The second argument is the only thing that turns the bridge off here, since all four agents
  // are installed.
  auto infos = detect_provider_infos(bin.path(), false);
  ASSERT_TRUE(infos.ok()) << infos.error();
  for (const auto& info : *infos) {
    EXPECT_TRUE(info.installed);
    EXPECT_FALSE(info.event_bridge_ready);
  }
  // Losing the bridge must not affect the other findings: resume is still reported.
  EXPECT_TRUE((*infos)[0].supports_exact_resume);
}

TEST_F(ProviderDetection, ProbesRunSideBySide) {
  // Makes the probes run into their time limit, so that their total time shows whether they
  // overlap.
  env_.set("FAKE_AGENT_HELP", "sleep");
  AgentBin bin({"claude", "codex", "cursor-agent"});
  const auto started = std::chrono::steady_clock::now();
  auto infos = detect_provider_infos(bin.path(), true);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(infos.ok()) << infos.error();
  // A probe that gives no answer in time costs only the resume flag; detection as a whole still
  // succeeds.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE((*infos)[i].supports_exact_resume) << i;
  // Three 2-second probes one after another would take 6 seconds.
  EXPECT_LT(elapsed, std::chrono::milliseconds(5500));
}

TEST(ProviderInfoJson, HasTheKeysInOrder) {
  // The flags are installed, exact resume and bridge, in that order. The middle one differs from
  // its neighbours, so swapping it with either would show in the JSON.
  ProviderInfo info{P::cursor, true, false, true};
  // Compared as text and not as parsed JSON, because the order of the keys is part of the
  // contract.
  EXPECT_EQ(json_compact(provider_info_json(info)),
            R"({"provider":"cursor","label":"Cursor","executable":"cursor-agent",)"
            R"("installed":true,"supportsExactResume":false,"eventBridgeReady":true})");
  auto list = provider_infos_json({info, ProviderInfo{P::kimi_code, false, false, false}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["executable"], "kimi");
}

TEST(OwnExecutable, IsResolvableHere) { EXPECT_TRUE(own_executable_resolvable()); }

}  // namespace
}  // namespace corvanta
