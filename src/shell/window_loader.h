// The main window, opened through a module loaded at run time so that the
// executable never links the GUI libraries; and the fallback when no window
// can be shown (Shell::open_in_browser).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvanta::shell {

struct WindowOptions {
  std::string url;  // the UI address; navigation stays on its origin
  std::string title = "Corvanta Beta";
  std::string program_name = "corvanta-desktop-beta";  // matches the desktop entry
  int width = 1280;  // inner size
  int height = 820;
  int min_width = 960;
  int min_height = 640;
  /// The user asked to close the window; it stays until close(). Runs on
  /// the window's thread: hand the work to another thread and return.
  std::function<void()> on_close_requested;
  /// The page tried to open a page of another origin; the window did not
  /// follow. Window's thread, as above.
  std::function<void(const std::string& url)> on_external_link;
  /// Empty: the module beside the running executable.
  std::string module_path;
};

class DesktopWindow {
 public:
  /// Loads the window module and shows the window. Only when DISPLAY or
  /// WAYLAND_DISPLAY is set; one window per process. Failures:
  /// "window unavailable: {reason}".
  static Result<std::unique_ptr<DesktopWindow>> open(WindowOptions options);
  ~DesktopWindow();  // close()
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  /// Destroys the window; waits for its thread unless called from one of
  /// the callbacks. Idempotent.
  void close();
  /// Acts as the title bar's close button: on_close_requested is called.
  void request_close();
  /// Raises the window, for example when a second start hands over.
  void present();
  /// Whether the window exists and is shown.
  bool is_open() const;

  struct Module;

 private:
  explicit DesktopWindow(const Module* module);
  const Module* module_;
  bool closed_ = false;
};

/// What the window's own folder chooser did.
struct WindowFolderChoice {
  bool shown = false;                 // false: this process has no open window
  std::optional<std::string> folder;  // nullopt: the user cancelled
};

/// Shows a folder chooser over the open window, starting in `start_folder`
/// when that is a folder, and waits for the user. Blocks: call it from a
/// worker thread, never from the window's callbacks.
WindowFolderChoice choose_folder_in_window(const std::string& title,
                                           const std::optional<std::string>& start_folder);

}  // namespace corvanta::shell
