/*
 * Secrets live in an in-memory map and, when a probe through the dlopened module succeeds, in the
 * Secret Service as well. set, get and remove each work on the map first and go on to the module
 * only if persistent() returns true. That call loads the module, probes it and remembers the
 * answer; true implies a non-null module, which is why the callers use module() unchecked.
 */
#include "shell/secret_store.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "shell/secrets/secret_module_abi.h"

namespace corvanta::shell {

// dlsym checks no types, so these signatures have to be kept equal to secret_module_abi.h by hand.
struct SecretStore::Module {
  int (*abi_version)();
  int (*store)(const char*, const char*, char*, size_t);
  int (*lookup)(const char*, void (*)(void*, const char*), void*, char*, size_t);
  int (*clear)(const char*, char*, size_t);
};

namespace {

constexpr const char* kProbeKey = "corvanta.desktop.secret-service-probe";

std::string module_beside_executable() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  std::string executable(path, static_cast<std::size_t>(length));
  // The slash is kept: /opt/app/shell gives /opt/app/ followed by the module's file name.
  return executable.substr(0, executable.rfind('/') + 1) + CORVANTA_SECRETS_MODULE_FILE;
}

template <class F>
bool resolve(void* handle, const char* name, F*& function) {
  function = reinterpret_cast<F*>(dlsym(handle, name));
  return function != nullptr;
}

// Loaded once per process and never unloaded (GLib does not unload cleanly).
const SecretStore::Module* load(const std::string& path) {
  if (path.empty()) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static SecretStore::Module module{};
  SecretStore::Module found{};
  // Resolved into a local table, so the static one is written only when all four symbols exist and
  // the version matches.
  bool complete = resolve(handle, "corvanta_secret_abi_version", found.abi_version) &&
                  resolve(handle, "corvanta_secret_store", found.store) &&
                  resolve(handle, "corvanta_secret_lookup", found.lookup) &&
                  resolve(handle, "corvanta_secret_clear", found.clear);
  if (!complete || found.abi_version() != CORVANTA_SECRET_ABI_VERSION) return nullptr;
  module = found;
  return &module;
}

// Copies the text, because the module frees its value right after this callback returns.
void keep_value(void* context, const char* value) {
  *static_cast<std::optional<std::string>*>(context) = std::string(value);
}

}  // namespace

SecretStore::SecretStore(std::string module_path) : module_path_(std::move(module_path)) {}

SecretStore::~SecretStore() = default;

const SecretStore::Module* SecretStore::module() {
  std::lock_guard lock(mutex_);
  if (!module_) module_ = load(module_path_.empty() ? module_beside_executable() : module_path_);
  return *module_;
}

bool SecretStore::persistent() {
  {
    std::lock_guard lock(mutex_);
    if (service_) return *service_;
  }
  // module() locks the same non-recursive mutex, so the lock above has to be released first. Two
  // first callers may both probe; each then records its own answer.
  const Module* secrets = module();
  bool answered = false;
  if (secrets != nullptr) {
    char error[256] = {};
    std::optional<std::string> ignored;
    // An absent key gives 0, which still proves that the service answered; only a negative result
    // means that it did not.
    answered = secrets->lookup(kProbeKey, keep_value, &ignored, error, sizeof(error)) >= 0;
    if (!answered) diag::line("[desktop shell] ", std::string("no Secret Service: sign-in is kept in memory only (") + error + ")");
  }
  std::lock_guard lock(mutex_);
  service_ = answered;
  return answered;
}

bool SecretStore::set(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    // Stays even if the service fails below, so get still finds the value in this process.
    memory_[key] = value;
  }
  if (!persistent()) return false;
  char error[256] = {};
  if (module()->store(key.c_str(), value.c_str(), error, sizeof(error)) != 0) {
    diag::line("[desktop shell] ", std::string("could not store the sign-in in the Secret Service: ") + error);
    return false;
  }
  return true;
}

std::optional<std::string> SecretStore::get(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = memory_.find(key); found != memory_.end()) return found->second;
  }
  if (!persistent()) return std::nullopt;
  std::optional<std::string> value;
  char error[256] = {};
  if (module()->lookup(key.c_str(), keep_value, &value, error, sizeof(error)) < 0) return std::nullopt;
  // A hit is cached, so later reads skip D-Bus; a miss is not, so the next get asks again.
  if (value) {
    std::lock_guard lock(mutex_);
    memory_[key] = *value;
  }
  return value;
}

void SecretStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    memory_.erase(key);
  }
  if (!persistent()) return;
  char error[256] = {};
  if (module()->clear(key.c_str(), error, sizeof(error)) != 0) {
    diag::line("[desktop shell] ", std::string("could not remove the sign-in from the Secret Service: ") + error);
  }
}

}  // namespace corvanta::shell
