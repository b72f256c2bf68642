// The main window: GTK and WebKitGTK on a thread of their own, since the
// process's main thread runs the shell's loop. Every GTK call happens on that
// thread; other threads reach it by queuing idle callbacks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/window_module_abi.h"

#define CORVANTA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Reloads after a crash of the web process, so a crash loop cannot spin.
constexpr int kMaxWebProcessRestarts = 3;

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

enum class Phase { idle, starting, running, ended };

struct WindowState {
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::idle;                // guarded by mutex
  bool thread_done = false;                 // guarded by mutex
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  std::string start_error;                  // guarded by mutex
  std::thread::id ui_thread;                // set before the phase leaves `starting`

  // Set by open() before the thread starts; read-only afterwards.
  std::string url;
  std::string title;
  std::string program_name;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  Origin origin;
  void (*on_close_requested)(void*) = nullptr;
  void (*on_external_link)(void*, const char*) = nullptr;
  void* context = nullptr;

  // The window thread's own.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int web_process_restarts = 0;
  std::vector<struct FolderChooser*> choosers;  // shown and not yet answered
};

// One shown folder chooser and the caller waiting for its answer.
struct FolderChooser {
  GtkFileChooserNative* dialog = nullptr;
  void (*done)(void*, const char*) = nullptr;
  void* context = nullptr;
};

WindowState& state() {
  static WindowState instance;
  return instance;
}

bool on_ui_thread() { return std::this_thread::get_id() == state().ui_thread; }

std::optional<Origin> origin_of(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  Origin origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr) {
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    origin.scheme = lower_scheme;
    origin.host = lower_host;
    g_free(lower_scheme);
    g_free(lower_host);
    origin.port = g_uri_get_port(parsed);
    if (origin.port == -1 && origin.scheme == "http") origin.port = 80;
    if (origin.port == -1 && origin.scheme == "https") origin.port = 443;
  }
  g_uri_unref(parsed);
  if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
  return origin;
}

bool is_own_origin(const char* uri) {
  auto origin = origin_of(uri);
  return origin && *origin == state().origin;
}

// Runs the queued tasks on the window thread.
void run_tasks() {
  auto& s = state();
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(s.mutex);
    tasks.swap(s.tasks);
  }
  for (auto& task : tasks) task();
}

// Queues `task` for the window thread; the caller holds the state mutex and
// has seen the phase `running`. The thread runs what is left in the queue
// when it records its end, so a queued task is never lost.
void queue_on_ui(std::function<void()> task) {
  auto& s = state();
  s.tasks.push_back(std::move(task));
  g_idle_add(
      [](gpointer) -> gboolean {
        run_tasks();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Runs `task` on the window thread unless the window has ended; false then.
bool post_to_ui(std::function<void()> task) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.phase != Phase::running) return false;
  queue_on_ui(std::move(task));
  return true;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  auto& s = state();
  if (s.on_close_requested != nullptr) s.on_close_requested(s.context);
  return TRUE;  // the application decides; it calls close() when the exit goes ahead
}

void on_destroy(GtkWidget*, gpointer) {
  auto& s = state();
  s.window = nullptr;
  s.view = nullptr;
  gtk_main_quit();
}

void hand_out(const char* uri) {
  auto& s = state();
  if (s.on_external_link != nullptr) s.on_external_link(s.context, uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr) {
        webkit_policy_decision_ignore(decision);
      } else if (is_own_origin(uri)) {
        // The UI is one page: a second window of it would have no use.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
      } else {
        webkit_policy_decision_ignore(decision);
        hand_out(uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded through the window.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The window's title follows the page's (which carries the count of
// questions waiting); a page without one leaves the configured title.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  auto& s = state();
  if (s.window == nullptr) return;
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(s.window),
                       title != nullptr && title[0] != '\0' ? title : s.title.c_str());
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  auto& s = state();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (++s.web_process_restarts > kMaxWebProcessRestarts) return;
  webkit_web_view_load_uri(view, s.url.c_str());
}

void build_window() {
  auto& s = state();
  // Ephemeral: the UI's origin changes with its port at every start, so
  // stored site data would never be read again; keeping none also keeps
  // instances with different data directories apart.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  g_signal_connect(s.view, "notify::title", G_CALLBACK(on_title_changed), nullptr);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), s.width, s.height);
  // The minimum is the web view's, so it is an inner size like the default.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), s.min_width, s.min_height);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), nullptr);

  webkit_web_view_load_uri(s.view, s.url.c_str());
  gtk_widget_show_all(s.window);
}

// Answers the chooser's caller once and forgets the chooser.
void answer_chooser(FolderChooser* chooser, const char* folder) {
  auto& s = state();
  std::erase(s.choosers, chooser);
  chooser->done(chooser->context, folder);
  g_object_unref(chooser->dialog);
  delete chooser;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<FolderChooser*>(data);
  gchar* folder = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  answer_chooser(chooser, folder);
  g_free(folder);
}

void show_folder_chooser(const std::string& title, const std::string& start_folder,
                         void (*done)(void*, const char*), void* context) {
  auto& s = state();
  if (s.window == nullptr) {
    done(context, nullptr);
    return;
  }
  auto* chooser = new FolderChooser{
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(s.window),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel"),
      done, context};
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser->dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser->dialog), TRUE);
  // Otherwise the home folder: GTK would open on the recent files, which
  // hold no folders to choose.
  const bool usable = !start_folder.empty() && g_file_test(start_folder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser->dialog),
                                      usable ? start_folder.c_str() : g_get_home_dir());
  g_signal_connect(chooser->dialog, "response", G_CALLBACK(on_chooser_response), chooser);
  s.choosers.push_back(chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->dialog));
}

// The window is going away: every open chooser counts as cancelled, so no
// caller waits for ever.
void cancel_choosers() {
  auto& s = state();
  while (!s.choosers.empty()) {
    FolderChooser* chooser = s.choosers.back();
    // Hiding aborts the interaction without a response of its own.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser->dialog));
    answer_chooser(chooser, nullptr);
  }
}

void finish_start(Phase phase, std::string error = {}) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.phase = phase;
  s.start_error = std::move(error);
  if (phase == Phase::ended) s.thread_done = true;
  s.changed.notify_all();
}

void run_window_thread() {
  auto& s = state();
  g_set_prgname(s.program_name.c_str());
  // The locale belongs to the whole process, whose other threads are running.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    finish_start(Phase::ended, "could not connect to the display");
    return;
  }
  build_window();
  finish_start(Phase::running);
  gtk_main();
  cancel_choosers();
  if (s.window != nullptr) gtk_widget_destroy(s.window);
  {
    std::lock_guard lock(s.mutex);
    s.phase = Phase::ended;
  }
  // Tasks queued before the end run now and find no window, so nobody
  // waits on them for ever.
  run_tasks();
  std::lock_guard lock(s.mutex);
  s.thread_done = true;
  s.changed.notify_all();
}

void copy_error(const std::string& message, char* error, size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  size_t length = std::min(message.size(), error_size - 1);
  std::memcpy(error, message.data(), length);
  error[length] = '\0';
}

}  // namespace

CORVANTA_EXPORT int corvanta_window_abi_version(void) { return CORVANTA_WINDOW_ABI_VERSION; }

CORVANTA_EXPORT int corvanta_window_open(const corvanta_window_config* config, char* error,
                                         size_t error_size) {
  auto& s = state();
  if (config == nullptr || config->url == nullptr) {
    copy_error("no window address was given", error, error_size);
    return -1;
  }
  auto origin = origin_of(config->url);
  if (!origin) {
    copy_error("the window address is not a valid URL", error, error_size);
    return -1;
  }
  std::unique_lock lock(s.mutex);
  if (s.phase != Phase::idle) {
    copy_error("a window was already opened by this process", error, error_size);
    return -1;
  }
  s.url = config->url;
  s.origin = *origin;
  s.title = config->title != nullptr ? config->title : "";
  s.program_name = config->program_name != nullptr ? config->program_name : "corvanta";
  s.width = config->width;
  s.height = config->height;
  s.min_width = config->min_width;
  s.min_height = config->min_height;
  s.on_close_requested = config->on_close_requested;
  s.on_external_link = config->on_external_link;
  s.context = config->context;
  s.phase = Phase::starting;

  std::thread thread(run_window_thread);
  s.ui_thread = thread.get_id();
  // Never joined: close() waits for the end through the phase, and may be
  // called on the thread itself.
  thread.detach();
  s.changed.wait(lock, [&] { return s.phase != Phase::starting; });
  if (s.phase != Phase::running) {
    copy_error(s.start_error, error, error_size);
    return -1;
  }
  return 0;
}

CORVANTA_EXPORT void corvanta_window_close(void) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.phase != Phase::running) return;
  queue_on_ui([] {
    auto& st = state();
    // Before the window: the choosers stand over it.
    cancel_choosers();
    if (st.window != nullptr) {
      gtk_widget_destroy(st.window);  // quits the loop through on_destroy
    } else {
      gtk_main_quit();
    }
  });
  if (on_ui_thread()) return;
  s.changed.wait(lock, [&] { return s.thread_done; });
}

CORVANTA_EXPORT void corvanta_window_request_close(void) {
  post_to_ui([] {
    if (state().window != nullptr) gtk_window_close(GTK_WINDOW(state().window));
  });
}

CORVANTA_EXPORT void corvanta_window_present(void) {
  post_to_ui([] {
    if (state().window != nullptr) gtk_window_present(GTK_WINDOW(state().window));
  });
}

CORVANTA_EXPORT int corvanta_window_is_open(void) {
  if (on_ui_thread()) {
    return state().window != nullptr && gtk_widget_get_visible(state().window) ? 1 : 0;
  }
  auto answer = std::make_shared<std::promise<int>>();
  auto result = answer->get_future();
  bool queued = post_to_ui([answer] {
    auto& s = state();
    answer->set_value(s.window != nullptr && gtk_widget_get_visible(s.window) ? 1 : 0);
  });
  return queued ? result.get() : 0;
}

CORVANTA_EXPORT int corvanta_window_choose_folder(const char* title, const char* start_folder,
                                                  void (*done)(void*, const char*),
                                                  void* context) {
  if (done == nullptr) return -1;
  std::string title_copy = title != nullptr ? title : "";
  std::string start_copy = start_folder != nullptr ? start_folder : "";
  // A task that runs after the window has gone finds no window and answers
  // at once, so `done` is called whenever the task was queued.
  bool queued = post_to_ui([title_copy, start_copy, done, context] {
    show_folder_chooser(title_copy, start_copy, done, context);
  });
  return queued ? 0 : -1;
}
