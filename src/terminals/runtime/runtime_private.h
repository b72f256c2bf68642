// Included first by every header of the terminal runtime that only its own
// files (and its white-box tests) may include: their functions work on the
// runtime's state. Other subsystems use `TerminalRuntime` and the headers
// it includes.
#pragma once

#ifndef CORVANTA_RUNTIME_INTERNALS
#error "this header is private to the terminal runtime; use terminal_runtime.h"
#endif
