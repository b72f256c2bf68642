/* The C interface between the application and the window module, which is
 * loaded with dlopen so that the executable itself never links the GUI
 * libraries. Plain C types only: both sides may be built separately. */
#ifndef CORVANTA_WINDOW_MODULE_ABI_H
#define CORVANTA_WINDOW_MODULE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a function or the config layout changes; a module of
 * another version is refused. */
#define CORVANTA_WINDOW_ABI_VERSION 2

typedef struct corvanta_window_config {
  const char* url;          /* first page; navigation stays on its origin */
  const char* title;
  const char* program_name; /* X11 WM_CLASS / Wayland app ID */
  int width;                /* inner size at opening */
  int height;
  int min_width;
  int min_height;
  /* Both run on the window's own thread and must return quickly. */
  void (*on_close_requested)(void* context);
  void (*on_external_link)(void* context, const char* url);
  void* context;
} corvanta_window_config;

/* CORVANTA_WINDOW_ABI_VERSION of the module. */
int corvanta_window_abi_version(void);

/* Starts the window's thread and opens the window. Blocks until it is shown
 * or has failed. 0 on success; otherwise a message is written to `error`
 * (always NUL-terminated) and -1 is returned. One window per process. */
int corvanta_window_open(const corvanta_window_config* config, char* error, size_t error_size);

/* Destroys the window and ends its thread. From any other thread it waits
 * for the end; from the window's own thread (inside a callback) it only
 * schedules it. Harmless when no window is open. */
void corvanta_window_close(void);

/* Acts as the title bar's close button does: the close-requested callback
 * is called and the window stays. */
void corvanta_window_request_close(void);

/* Raises the window and gives it the focus. */
void corvanta_window_present(void);

/* 1 while the window exists and is shown, else 0. */
int corvanta_window_is_open(void);

/* Shows a folder chooser over the window and returns at once. 0: `done` is
 * called exactly once, on the window's thread, with the chosen folder, or
 * with NULL when the user cancelled or the window went away first. -1: no
 * window is open, and `done` is never called. `title` and `start_folder`
 * may be NULL; both are copied. */
int corvanta_window_choose_folder(const char* title, const char* start_folder,
                                  void (*done)(void* context, const char* folder),
                                  void* context);

#ifdef __cplusplus
}
#endif

#endif
