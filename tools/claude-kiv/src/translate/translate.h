#pragma once
// The `translate` subcommand: the core's event stream on stdin, one JSON
// object per line; each answered line gets one JSON array of keystroke
// commands on stdout, flushed at once because the core waits for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/io.h"
#include "platform/environment.h"
#include "translate/gate_wait.h"
#include "translate/watcher.h"

namespace ckiv::translate {

// One input line held in memory at most; a longer one is skipped unanswered.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;

extern const std::string_view USAGE;

struct TranslateArgs {
  std::optional<std::string> endpoint_id;  // --endpoint-id
  bool help = false;
};
// The arguments, or the error text.
tl::expected<TranslateArgs, std::string> parse_translate_args(cli::RunArgs args);

struct TranslateDeps {
  platform::Environment env;              // KIV_ENDPOINT_ID and the park's home
  std::function<std::uint64_t()> now_ms;  // park file names
  std::atomic<std::uint64_t>* park_seq = nullptr;
  std::size_t max_line = MAX_LINE_BYTES;
  GateDeps gate = {};               // without a look, keys are not gated
  StartWatcher start_watcher = {};  // empty: no watcher
};
TranslateDeps production_translate_deps();

// 0 at the end of input, 1 when the answers can no longer be written, 2 on bad arguments.
int run_translate(cli::RunArgs args, cli::FrontIo io, const TranslateDeps& deps);
int run_translate(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::translate
