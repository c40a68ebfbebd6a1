/*
 * Finds which optional flags the installed claude offers by running its --help, and caches the
 * answer in a file keyed by the binary's resolved path, size and modification time. probe_cli
 * reads the cache first. It accepts the cache only when the file is exactly the key, a line feed
 * and two '0'/'1' flags. Otherwise it runs --help under the inner-turn environment changes, with a
 * 20 s limit and a 1 MiB output cap, and rewrites the cache after a clean exit.
 */
#include "isolation/probe.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/state_paths.h"
#include "isolation/isolation.h"
#include "platform/files.h"

namespace ckiv::isolation {

namespace {

// Names the installed binary as it is now; an update changes its target, size or time.
std::string binary_key(const std::string& claude_path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(claude_path, ec);
  // When canonical fails, the path as given is used instead.
  std::string path = ec ? claude_path : real.string();
  struct stat st {};
  // An empty key, because stat failed, turns off both reading and writing the cache.
  if (::stat(path.c_str(), &st) != 0) return {};
  char mtime[48];
  std::snprintf(mtime, sizeof mtime, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  return path + "\t" + std::to_string(st.st_size) + "\t" + mtime;
}

char bit(bool on) { return on ? '1' : '0'; }

}  // namespace

std::string probe_cache_path(const std::string& home) { return core::state_root(home) + "/state/isolation/safe-mode"; }

CliOffers probe_cli(const std::string& claude_path, const ProbeOptions& options) {
  // With no cache path there is no key, so the binary is never looked at.
  const std::string key = options.cache_path.empty() ? std::string() : binary_key(claude_path);
  if (!key.empty()) {
    // The key, a line feed and two flags; anything longer is no cache.
    const auto cached = platform::read_bounded(options.cache_path, key.size() + 3);
    // At most the expected length is read; a longer file is flagged as over and ignored.
    if (cached && *cached && !(*cached)->over) {
      const std::string& text = (*cached)->text;
      if (text.size() == key.size() + 3 && text.starts_with(key) && text[key.size()] == '\n') {
        return {text[key.size() + 1] == '1', text[key.size() + 2] == '1'};
      }
    }
  }
  platform::SpawnSpec spec;
  spec.program = claude_path;
  spec.args = {"--help"};
  spec.env = options.env;
  spec.set = inner_turn_set();
  spec.removed = inner_turn_removed();
  spec.limit = std::chrono::seconds(20);
  spec.output_cap = 1u << 20;
  auto help = options.run(spec);
  // A help run that fails or times out gives both flags false and writes no cache.
  if (!help.exited_zero()) return {};
  CliOffers offers{help_offers(help.out, "--safe-mode"), help_offers(help.out, "--no-session-persistence")};
  if (!key.empty()) {
    // The file is written atomically with private permissions. For example, key + "\n10" records
    // that safe mode is offered and no-session-persistence is not.
    platform::write_file_atomic(options.cache_path,
                                key + "\n" + bit(offers.safe_mode) + bit(offers.no_session_persistence),
                                platform::NewMode::private_file);
  }
  return offers;
}

}  // namespace ckiv::isolation
