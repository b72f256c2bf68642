// The app and the development backend side by side, with terminal helpers
// shared by the end-to-end tests that need an account.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_under_test.h"
#include "common/base64.h"
#include "dev_backend.h"

namespace corvanta::e2e {

/// terminal_bind_principal with the backend's loopback address and the user's token.
inline Json bind_principal(IpcClient& client, const DevBackend& backend, const SignedInUser& user) {
  return client.ok("terminal_bind_principal",
                   {{"apiBaseUrl", backend.base_url()}, {"accessToken", user.access_token}});
}

/// A project folder `{home}/projects/{name}`, made if missing.
inline std::string project_folder(const std::string& home, const std::string& name = "app") {
  std::string path = home + "/projects/" + name;
  std::filesystem::create_directories(path);
  return path;
}

/// terminal_create's arguments for the fake Codex agent.
inline Json codex_input(const std::string& workspace, const std::string& cwd,
                        const std::string& title) {
  return Json{{"input",
               {{"workspaceId", workspace}, {"title", title}, {"provider", "codex"}, {"cwd", cwd}}}};
}

inline Json write_args(const std::string& terminal_id, const std::string& text) {
  return Json{{"terminalId", terminal_id}, {"dataBase64", base64_encode(text)}};
}

inline Json attach_args(const std::string& terminal_id, std::uint64_t channel) {
  return Json{{"terminalId", terminal_id}, {"onEvent", {{"__channel", channel}}}};
}

/// A predicate on a "corvanta-terminal-changed" payload.
inline auto record_with(const std::string& id, const std::string& status) {
  return [id, status](const Json& record) {
    return record.value("id", "") == id && record.value("status", "") == status;
  };
}

/// The backend, the app, a signed-in user and one UI client bound to that
/// user. Members go in reverse order, so the client closes before the app stops.
class SignedInApp : public ::testing::Test {
 protected:
  void SetUp() override {
    user = backend.sign_in("ada@example.test");
    ui = app.connect();
    bind_principal(*ui, backend, user);
  }

  /// Creates a Codex terminal in `workspace` and returns its record.
  Json create(IpcClient& client, const std::string& title, const std::string& workspace = "ws-1") {
    return client.ok("terminal_create", codex_input(workspace, project_folder(app.home()), title));
  }

  DevBackend backend;
  AppUnderTest app;
  SignedInUser user;
  std::unique_ptr<IpcClient> ui;
};

}  // namespace corvanta::e2e
