// A hook for end-to-end tests of the window: where an element of another
// UI client's page is laid out, so that a test clicks what it means to click
// instead of a fixed screen position. The application registers it only
// when CORVANTA_UI_TEST_HOOKS is "1".
#pragma once

#include "shell/shell.h"

namespace corvanta::shell {

/// "test:locate" {"selector": CSS selector}: asks every other connected
/// client, newest first, for the first element matching `selector` and
/// returns the first answer {"x","y","width","height"} (CSS pixels from the
/// page's top left corner), or null when no page has one. Runs on a worker
/// thread, since it waits for the pages.
void add_ui_probe(Shell& shell);

}  // namespace corvanta::shell
