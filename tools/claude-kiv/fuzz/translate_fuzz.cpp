// The core's event stream into `translate`, in process: every line it
// answers is one JSON array of commands, and no typed text carries a control
// character other than the sequences' own line feeds.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "translate/translate.h"

namespace {

// Aborting makes the fuzzer save the current input as a crash, with the broken invariant printed
// first.
void fail(const char* what, const std::string& detail) {
  std::cerr << "invariant broken: " << what << "\n" << detail << "\n";
  std::abort();
}

// One directory per process, made on first call; if mkdtemp fails, every run shares /tmp instead.
const std::string& home() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/claude-kiv-translate-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both are static, so seq keeps counting across inputs while runs counts calls for the periodic
  // cleanup.
  static std::atomic<std::uint64_t> seq{0};
  static std::uint64_t runs = 0;
  // Every 512th input clears the .kiv-claude tree that translate writes under HOME, so files left
  // by earlier inputs cannot pile up without bound.
  if (++runs % 512 == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(home() + "/.kiv-claude", ignored);
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::ostringstream err;
  // A clock fixed at 1000 ms keeps time out of the outcome, so a crashing input replays the same
  // way.
  ckiv::translate::TranslateDeps deps{ckiv::platform::Environment({"HOME=" + home(), "KIV_ENDPOINT_ID=ep-1"}),
                                      [] { return std::uint64_t{1000}; }, &seq, std::size_t{1} << 20};
  const int status = ckiv::translate::run_translate({}, {in, out, err}, deps);
  if (status != 0) fail("translate did not end cleanly at the end of input", err.str());

  std::istringstream answers(out.str());
  std::string line;
  while (std::getline(answers, line)) {
    const auto answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_array()) fail("an answer is not a JSON array", line);
    for (const auto& command : answer) {
      // Each command must be an object with exactly one field; only those whose field is "text"
      // are checked further.
      if (!command.is_object() || command.size() != 1) fail("a command is not a single-field object", line);
      const auto typed = command.find("text");
      if (typed == command.end()) continue;
      if (!typed->is_string()) fail("typed text is not a string", line);
      for (unsigned char c : typed->get<std::string>()) {
        // Line feeds pass; every other byte below 0x20, and DEL, breaks the invariant.
        if ((c < 0x20 && c != '\n') || c == 0x7f) fail("a control character is typed", line);
      }
    }
  }
  return 0;
}
