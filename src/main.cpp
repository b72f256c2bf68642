// Process entry: one executable, four modes chosen by the first argument.
#include <string>
#include <vector>

#include "app/application.h"
#include "helper_modes.h"

int main(int argc, char** argv) {
  corvanta::prepare_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = corvanta::run_helper_mode(args)) return *code;
  return corvanta::run_application(args);
}
