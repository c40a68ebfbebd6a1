#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "front.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  // Claude Code may stop reading the answer; a write to a closed pipe is then an error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  // Else the first file opened (a park lock, say) takes a closed stream's number and gets the answer.
  ckiv::platform::open_closed_standard_streams();
  std::ios::sync_with_stdio(false);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    int status = ckiv::run_front(args, {std::cin, std::cout, std::cerr});
    std::cout.flush();
    return status;
  } catch (...) {
    std::cerr << "claude-kiv: internal error\n";
    return 1;
  }
}
