/*
 * Opens the application's window through functions looked up at run time in a shared library.
 * DesktopWindow::open checks for a display, loads the module on first use, stores the caller's
 * handlers and passes the module a plain C config; the object it returns forwards calls through
 * the module's function table. Events come back through two free functions that look up the stored
 * handlers. Table and handlers are process-wide, each behind its own mutex, so the folder chooser
 * can work without a DesktopWindow.
 */
#include "shell/window_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "common/diagnostics.h"
#include "shell/url_opener.h"
#include "shell/window/window_module_abi.h"

namespace corvanta::shell {

// Each signature must match the module header exactly: dlsym returns a bare address, so the
// compiler cannot catch a mismatch.
struct DesktopWindow::Module {
  int (*abi_version)();
  int (*open)(const corvanta_window_config*, char*, size_t);
  void (*close)();
  void (*request_close)();
  void (*present)();
  int (*is_open)();
  int (*choose_folder)(const char*, const char*, void (*)(void*, const char*), void*);
};

namespace {

// A variable set to an empty string counts as unset. Only the environment is read here; no
// connection is tried.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<std::string> module_beside_executable() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return fail("window unavailable: the executable's path could not be read");
  // readlink adds no terminating NUL, so the string is built from the returned length.
  std::string executable(path, static_cast<std::size_t>(length));
  // Keeps the slash: "/opt/app/bin/tool" has its last one at 12, so 13 characters,
  // "/opt/app/bin/", precede the module's file name.
  return executable.substr(0, executable.rfind('/') + 1) + CORVANTA_WINDOW_MODULE_FILE;
}

template <class F>
bool resolve(void* handle, const char* name, F*& function) {
  function = reinterpret_cast<F*>(dlsym(handle, name));
  return function != nullptr;
}

// The module is never unloaded: its thread may outlive any one caller.
struct LoadedModule {
  std::mutex mutex;
  DesktopWindow::Module module;
  bool loaded = false;  // guarded by mutex; `module` is fixed once it is set
};

LoadedModule& loaded_module() {
  static LoadedModule instance;
  return instance;
}

Result<const DesktopWindow::Module*> load_module(const std::string& path) {
  auto& [mutex, module, loaded] = loaded_module();
  std::lock_guard lock(mutex);
  // The first module loaded serves the whole process; a later call's path is ignored.
  if (loaded) return &module;

  // RTLD_NOW reports unresolved functions here instead of at their first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(std::string("window unavailable: ") +
                (reason != nullptr ? reason : "the window module could not be loaded"));
  }
  DesktopWindow::Module found{};
  bool complete = resolve(handle, "corvanta_window_abi_version", found.abi_version) &&
                  resolve(handle, "corvanta_window_open", found.open) &&
                  resolve(handle, "corvanta_window_close", found.close) &&
                  resolve(handle, "corvanta_window_request_close", found.request_close) &&
                  resolve(handle, "corvanta_window_present", found.present) &&
                  resolve(handle, "corvanta_window_is_open", found.is_open) &&
                  resolve(handle, "corvanta_window_choose_folder", found.choose_folder);
  // The order matters: abi_version is called only once every symbol has been found.
  if (!complete || found.abi_version() != CORVANTA_WINDOW_ABI_VERSION) {
    dlclose(handle);
    return fail("window unavailable: the window module does not match this executable");
  }
  // Published only after all checks, so a failed attempt leaves `loaded` false and a later call
  // can try again.
  module = found;
  loaded = true;
  return &module;
}

// One window per process, so its callbacks live in one place that outlasts
// the window's thread.
struct Callbacks {
  std::mutex mutex;
  std::function<void()> close_requested;
  std::function<void(const std::string&)> external_link;
};

Callbacks& callbacks() {
  static Callbacks instance;
  return instance;
}

void call_close_requested(void*) {
  std::function<void()> handler;
  {
    std::lock_guard lock(callbacks().mutex);
    // Copied under the lock but run outside it: the handler may call close(), which locks the same
    // non-recursive mutex.
    handler = callbacks().close_requested;
  }
  if (handler) handler();
}

void call_external_link(void*, const char* url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(callbacks().mutex);
    handler = callbacks().external_link;
  }
  if (handler && url != nullptr) handler(url);
}

}  // namespace

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::open(WindowOptions options) {
  if (!has_display()) {
    return fail("window unavailable: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  std::string path = options.module_path;
  if (path.empty()) {
    auto beside = module_beside_executable();
    if (!beside) return std::move(beside).take_error();
    path = std::move(*beside);
  }
  auto module = load_module(path);
  if (!module) return std::move(module).take_error();

  {
    // Stored before the window opens, since its thread may call back before open returns.
    std::lock_guard lock(callbacks().mutex);
    callbacks().close_requested = std::move(options.on_close_requested);
    callbacks().external_link = std::move(options.on_external_link);
  }
  corvanta_window_config config{};
  // These pointers borrow from `options`, which lives until this function returns.
  config.url = options.url.c_str();
  config.title = options.title.c_str();
  config.program_name = options.program_name.c_str();
  config.width = options.width;
  config.height = options.height;
  config.min_width = options.min_width;
  config.min_height = options.min_height;
  config.on_close_requested = call_close_requested;
  config.on_external_link = call_external_link;
  config.context = nullptr;
  char error[512] = {};
  if ((*module)->open(&config, error, sizeof(error)) != 0) {
    return fail(std::string("window unavailable: ") + error);
  }
  return std::unique_ptr<DesktopWindow>(new DesktopWindow(*module));
}

DesktopWindow::DesktopWindow(const Module* module) : module_(module) {}

DesktopWindow::~DesktopWindow() { close(); }

void DesktopWindow::close() {
  if (closed_) return;
  closed_ = true;
  // Called without the callbacks mutex: close may wait for the window's thread, which may itself
  // need that mutex to fetch a handler. The handlers are cleared only afterwards.
  module_->close();
  std::lock_guard lock(callbacks().mutex);
  callbacks().close_requested = nullptr;
  callbacks().external_link = nullptr;
}

void DesktopWindow::request_close() { module_->request_close(); }

void DesktopWindow::present() { module_->present(); }

bool DesktopWindow::is_open() const { return module_->is_open() != 0; }

WindowFolderChoice choose_folder_in_window(const std::string& title,
                                           const std::optional<std::string>& start_folder) {
  const DesktopWindow::Module* module = nullptr;
  {
    auto& loaded = loaded_module();
    std::lock_guard lock(loaded.mutex);
    // The pointer stays usable after the lock is released because the table no longer changes once
    // loaded.
    if (loaded.loaded) module = &loaded.module;
  }
  if (module == nullptr) return {};
  using Answer = std::promise<std::optional<std::string>>;
  // Owned by the module's answer from here on; the future keeps the result.
  auto* answer = new Answer();
  // Taken before the module is called, as `done` may run on the window's thread and delete the
  // promise before choose_folder returns.
  auto chosen = answer->get_future();
  auto done = [](void* context, const char* folder) {
    auto* owned = static_cast<Answer*>(context);
    owned->set_value(folder != nullptr ? std::optional<std::string>(folder) : std::nullopt);
    delete owned;
  };
  const char* start = start_folder ? start_folder->c_str() : nullptr;
  if (module->choose_folder(title.c_str(), start, done, answer) != 0) {
    // On failure `done` never runs, so the promise is still ours to free.
    delete answer;
    return {};
  }
  // Waits for `done`. A cancelled choice still reports shown as true, with no folder.
  return {true, chosen.get()};
}

}  // namespace corvanta::shell
