#include <signal.h>

#include <string>
#include <vector>

#include "app/program.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return velomink::app::run_program(args);
}
