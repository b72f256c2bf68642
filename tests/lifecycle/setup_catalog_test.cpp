// The embedded plug-in setup catalog and the command it yields per agent.
#include <gtest/gtest.h>

#include "common/json.h"
#include "terminals/setup_catalog/embedded_catalog.h"
#include "terminals/setup_catalog/reviewed_setup_command.h"

namespace corvanta {
namespace {

// The pieces are joined at compile time, so the macro has to expand to a string literal.
const std::string kRepository = "https://" CORVANTA_PLUGIN_REPOSITORY_HOST "/corvanta-labs/plugin";

TEST(SetupCatalogTest, EmbeddedCatalogDescribesItself) {
  // Reads the catalog as plain JSON and not through the command builder, so a mistake in the data
  // shows up here as itself.
  auto catalog = parse_json_strict(embedded_setup_catalog());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ((*catalog)["schema"], "corvanta.desktop-terminal-integrations.v1");
  EXPECT_EQ((*catalog)["catalogVersion"], 1);
  EXPECT_EQ((*catalog)["pluginRepository"], kRepository);
  std::vector<std::string> order;
  for (const auto& recipe : (*catalog)["providers"]) order.push_back(recipe["provider"]);
  // Comparing a vector fixes the order as well as the set: adding or moving a provider in the
  // catalog has to be matched here.
  EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "codex", "cursor", "kimi-code"}));
  for (const auto& recipe : (*catalog)["providers"]) {
    // The command builder accepts steps without a label, as the cases further down do, so this is
    // the check that the embedded steps have one.
    for (const auto& step : recipe["steps"]) EXPECT_FALSE(step["label"].get<std::string>().empty());
  }
}

TEST(SetupCatalogTest, ReviewedCommandPerAgent) {
  struct Case {
    TerminalProvider provider;
    std::string command;
    bool run_in_shell;
  };
  // The first two agents are set up by shell commands, joined with "&&" so that a failing step
  // stops those after it. The other two get a slash command meant for the agent's own prompt,
  // which must not be run in a shell.
  const Case cases[] = {
      {TerminalProvider::claude_code,
       "claude plugin marketplace add corvanta-labs/plugin && claude plugin install "
       "corvanta@corvanta && claude mcp login plugin:corvanta:corvanta && claude plugin list",
       true},
      {TerminalProvider::codex,
       "codex plugin marketplace add corvanta-labs/plugin && codex plugin add corvanta@corvanta "
       "&& codex mcp login corvanta && codex plugin list",
       true},
      {TerminalProvider::cursor, "/add-plugin " + kRepository, false},
      {TerminalProvider::kimi_code, "/plugins install " + kRepository, false},
  };
  for (const auto& c : cases) {
    auto command = reviewed_setup_command(c.provider);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->command, c.command);
    EXPECT_EQ(command->run_in_shell, c.run_in_shell);
  }
  // A plain shell has no agent to set up, so it is refused with its own message and not reported
  // as missing from the catalog.
  EXPECT_EQ(reviewed_setup_command(TerminalProvider::shell).error(),
            "generic shell setup is not supported");
}

// Wraps recipes in a catalog that is otherwise valid. The providers text is inserted as it is, so
// it must be JSON objects separated by commas, and a different schema can be passed to test its
// refusal.
std::string catalog(const std::string& providers,
                    const std::string& schema = "corvanta.desktop-terminal-integrations.v1") {
  return R"({"schema":")" + schema + R"(","catalogVersion":1,"providers":[)" + providers + "]}";
}

TEST(SetupCatalogTest, CatalogFaults) {
  const std::string invalid = "the embedded plugin setup catalog was invalid: ";
  // Every row asks for codex, so the cursor recipe counts as no recipe at all. In the raw strings
  // "\n" is a JSON escape, which becomes a real line break inside the decoded step. The row with
  // "a" and a blank step shows that one bad step spoils the whole command, and 2001 characters is
  // one more than a step may have.
  const std::pair<std::string, std::string> cases[] = {
      {"{", invalid},  // prefix only: the parser words the rest
      {R"({"providers":[]})", invalid + "missing field `schema`"},
      {R"({"schema":"corvanta.desktop-terminal-integrations.v1"})",
       invalid + "missing field `providers`"},
      {catalog(R"({"provider":"codex","steps":[]})"), invalid + "missing field `mode`"},
      {catalog(R"({"provider":"codex","mode":"shell","steps":[{"label":"x"}]})"),
       invalid + "missing field `input`"},
      {catalog(R"({"provider":"codex","mode":"shell","steps":[]})", "corvanta.other.v2"),
       "the embedded plugin setup catalog schema was unsupported"},
      {catalog(R"({"provider":"cursor","mode":"shell","steps":[]})"),
       "no reviewed plugin setup exists for Codex"},
      {catalog(R"({"provider":"codex","mode":"script","steps":[]})"),
       "the embedded plugin setup mode was unsupported"},
      {catalog(R"({"provider":"codex","mode":"shell","steps":[{"input":"a"},{"input":"  "}]})"),
       "plugin setup command is required"},
      {catalog(R"({"provider":"codex","mode":"shell","steps":[{"input":"a\nb"}]})"),
       "plugin setup command is invalid"},
      {catalog(R"({"provider":"codex","mode":"shell","steps":[{"input":")" +
               std::string(2001, 'x') + R"("}]})"),
       "plugin setup command is invalid"},
      {catalog(R"({"provider":"codex","mode":"provider-prompt","steps":[]})"),
       "the embedded plugin setup had no first step"},
  };
  for (const auto& [text, message] : cases) {
    auto command = reviewed_setup_command_from(text, TerminalProvider::codex);
    ASSERT_FALSE(command) << text;
    // Only the first row has the bare prefix as its message, because the parser's own wording may
    // vary. rfind with position 0 tests whether the error begins with the prefix, and the other
    // rows must match in full.
    if (message == invalid) {
      EXPECT_EQ(command.error().rfind(invalid, 0), 0u) << command.error();
    } else {
      EXPECT_EQ(command.error(), message) << text;
    }
  }
}

TEST(SetupCatalogTest, FirstRecipeWinsAndStepsAreTrimmed) {
  auto command = reviewed_setup_command_from(
      catalog(R"({"provider":"codex","mode":"shell","steps":[{"input":"  a "},{"input":"b"}]},)"
              R"({"provider":"codex","mode":"provider-prompt","steps":[{"input":"c"}]})"),
      TerminalProvider::codex);
  ASSERT_TRUE(command) << command.error();
  // Both recipes are for codex and the second would yield "c" for the prompt. The first one is
  // used, with "  a " trimmed to "a" before the steps are joined.
  EXPECT_EQ(command->command, "a && b");
  EXPECT_TRUE(command->run_in_shell);
  // 2000 characters is still a step.
  auto longest = reviewed_setup_command_from(
      catalog(R"({"provider":"codex","mode":"provider-prompt","steps":[{"input":")" +
              std::string(2000, 'x') + R"("}]})"),
      TerminalProvider::codex);
  // Together with the refused 2001 characters above, this fixes the limit at exactly 2000.
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->command.size(), 2000u);
}

}  // namespace
}  // namespace corvanta
