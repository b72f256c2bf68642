// Compiled on its own, as a file of another subsystem would be: reaching the
// runtime's state from outside must not compile.
#include "terminals/runtime/terminal_runtime.h"
#include "terminals/runtime/launch.h"
