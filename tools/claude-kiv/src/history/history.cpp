/*
 * Implements the history subcommand. The words are parsed into a session id and an optional config
 * directory, the transcript is located under the chosen projects root, and its bytes are streamed
 * to stdout in fixed chunks. Help and argument errors are settled inside cli::session_args before
 * any lookup. Each later failure writes one prefixed line to stderr and becomes exit 1.
 */
#include "history/history.h"

#include <filesystem>
#include <memory>
#include <ostream>

#include "cli/front_flags.h"
#include "platform/environment.h"
#include "text/log_quote.h"
#include "text/unicode.h"
#include "transcript/location.h"
#include "transcript/source.h"

namespace ckiv::history {

namespace {

constexpr std::string_view PREFIX = "claude-kiv history: ";
// One heap buffer of this size is reused for every read, so memory stays flat whatever the
// transcript's length.
constexpr std::size_t CHUNK = std::size_t{256} * 1024;

int history_body(cli::RunArgs raw, cli::FrontIo io, const HistoryDeps& deps) {
  const auto opened_args = cli::session_args(parse_args(raw), PREFIX, USAGE, io);
  // An int here is an exit status already decided by session_args, such as help or a usage error.
  // Only the Args branch goes on, and its session is dereferenced without a check below.
  if (const auto* status = std::get_if<int>(&opened_args)) return *status;
  const auto& args = std::get<Args>(opened_args);
  const auto path = locate_history_transcript(*args.session, usable_config_dir(args.config_dir),
                                              deps.env.get("CLAUDE_CONFIG_DIR"), platform::home_from(deps.env));
  if (!path) {
    io.err << PREFIX << "no transcript found for session " << text::one_line(*args.session) << "\n";
    return 1;
  }
  auto opened = transcript::TranscriptFile::open(*path);
  if (!opened) {
    io.err << PREFIX << text::one_line(opened.error()) << "\n";
    return 1;
  }
  auto& file = *opened;
  const auto buf = std::make_unique<char[]>(CHUNK);
  for (;;) {
    const auto got = file.read(buf.get(), CHUNK);
    if (!got) {
      // Flushing before the error line pushes out the bytes already copied, so the partial output
      // and the note that it is incomplete both reach the reader.
      io.out.flush();
      io.err << PREFIX << "read error in " << text::one_line(*path) << "; the copy is incomplete\n";
      return 1;
    }
    // A zero-byte read is the end of the file and the only way out of the loop on success.
    if (*got == 0) break;
    if (!io.out.write(buf.get(), static_cast<std::streamsize>(*got))) {
      io.err << PREFIX << "cannot write the transcript to standard output\n";
      return 1;
    }
  }
  // Buffered bytes can still fail to leave at the final flush, so its result is checked like each
  // write.
  if (!io.out.flush()) {
    io.err << PREFIX << "cannot write the transcript to standard output\n";
    return 1;
  }
  return 0;
}

}  // namespace

tl::expected<std::variant<Args, HelpAsked>, std::string> parse_args(cli::RunArgs args) {
  Args parsed;
  const cli::Flag flags[] = {
      {.name = "--session", .value = &parsed.session},
      {.name = "--config-dir", .value = &parsed.config_dir},
  };
  // Each flag writes into its bound field of parsed; an error text from the flag parser passes
  // through unchanged.
  const auto read = cli::parse_flags(args, flags, cli::SESSION_FLAG_RULES);
  if (!read) return tl::unexpected(read.error());
  if (*read == cli::FlagsRead::HelpAsked) return HelpAsked{};
  return parsed;
}

std::optional<std::string> usable_config_dir(const std::optional<std::string>& config_dir) {
  // Example: "  {CLAUDE_CONFIG_DIR}" becomes nullopt, while "~/cfg" is kept and gets its tilde
  // expanded later.
  if (!config_dir || text::trim_white_space_start(*config_dir).starts_with("{")) return std::nullopt;
  return config_dir;
}

std::optional<std::string> locate_history_transcript(std::string_view session_id,
                                                     const std::optional<std::string>& config_dir,
                                                     const std::optional<std::string>& env_config_dir,
                                                     const std::optional<std::string>& home) {
  std::optional<std::string> expanded;
  if (config_dir) expanded = transcript::expand_tilde(*config_dir, home).string();
  const auto root = transcript::projects_root(expanded, env_config_dir, std::nullopt, home);
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable root from throwing; either case reports
  // no transcript.
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  const auto found = transcript::locate_session_transcript(root, session_id);
  if (!found) return std::nullopt;
  return found->string();
}

HistoryDeps production_history_deps() { return HistoryDeps{}; }

int run_history(cli::RunArgs args, cli::FrontIo io, const HistoryDeps& deps) {
  // The body runs inside cli::run_guarded with the same prefix, which decides the exit status
  // around it.
  return cli::run_guarded(PREFIX, io, [&] { return history_body(args, io, deps); });
}

int run_history(cli::RunArgs args, cli::FrontIo io) { return run_history(args, io, production_history_deps()); }

}  // namespace ckiv::history
