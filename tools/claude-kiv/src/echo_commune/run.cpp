#include "echo_commune/run.h"

#include <chrono>
#include <filesystem>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/guard.h"
#include "core/core_runner.h"
#include "echo_commune/args.h"
#include "echo_commune/summarizer.h"
#include "platform/files.h"
#include "text/stream_tail.h"
#include "text/unicode.h"
#include "transcript/location.h"

namespace ckiv::echo_commune {

namespace {

constexpr int FAILED = 1;
constexpr int USAGE_EXIT = 2;
constexpr std::string_view PREFIX = "claude-kiv echo-commune: ";
// The record is one short read; a hung core must not hold the summary long.
constexpr std::chrono::milliseconds RECORD_LIMIT{10000};

struct StdinTail {
  std::string tail;  // the whole lines of stdin's last `max` bytes
  InputSource source;
};

// Holds at most about twice `max` in memory however much the core sends;
// the source is judged on all of stdin, not just on the tail kept.
StdinTail bounded_stdin(std::istream& in, std::size_t max) {
  std::string kept;
  bool dropped = false;
  bool non_blank = false;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    kept.append(buf, static_cast<std::size_t>(in.gcount()));
    if (kept.size() > 2 * (max + 1)) {
      auto drop = kept.size() - (max + 1);
      non_blank = non_blank || input_source(std::string_view(kept).substr(0, drop)) == InputSource::FromStdin;
      kept.erase(0, drop);
      dropped = true;
    }
  }
  non_blank = non_blank || input_source(kept) == InputSource::FromStdin;
  // Past a drop, the byte before the bound is kept so a line feed right at it counts.
  std::string_view tail = dropped ? tail_bound(kept, std::min(max, kept.size() - 1)) : tail_bound(kept, max);
  return {std::string(tail), non_blank ? InputSource::FromStdin : InputSource::SelfLocate};
}

// The whole lines of the file's last `max` bytes; only those bytes are read.
std::optional<std::string> bounded_file_tail(const std::string& path, std::size_t max) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::uint64_t offset = size > max ? size - max - 1 : 0;
  auto read = platform::read_tail(path, offset);
  if (!read) return std::nullopt;
  std::string_view text = read->text;
  if (read->offset == 0) return std::string(tail_bound(text, max));
  return std::string(tail_bound(text, std::min<std::size_t>(max, text.size() - 1)));
}

bool is_json_object(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  return !value.is_discarded() && value.is_object();
}

int run(cli::RunArgs words, cli::FrontIo io, const EchoCommuneDeps& deps) {
  const auto parsed = Args::parse(words);
  if (!parsed) {
    io.err << PREFIX << parsed.error() << "\n" << USAGE << "\n";
    return USAGE_EXIT;
  }
  const auto& args = *parsed;
  auto [tail, source] = bounded_stdin(io.in, deps.tail_max);
  if (source == InputSource::SelfLocate) {
    std::optional<std::string> root;
    const auto record = deps.endpoint_record(args.id);
    // Said once on stderr: a core whose endpoint-info differs would otherwise go unnoticed.
    if (!record) {
      io.err << PREFIX << "cannot read the endpoint record of " << args.id << " (" << record.error().why
             << ") — looking for the transcript without it\n";
    } else if (const auto& text = *record; !is_json_object(text)) {
      io.err << PREFIX << "the endpoint record of " << args.id << " is not a JSON object (" << text::stream_tail(text)
             << ") — looking for the transcript without it\n";
    } else if (auto dir = read_env_config_dir(text)) {
      root = (std::filesystem::path(*dir) / "projects").string();
    }
    auto transcript = deps.locate_transcript(root, args.session_id);
    std::error_code ec;
    // An empty transcript holds nothing to summarize: a miss, not a failure.
    if (!transcript || (std::filesystem::file_size(*transcript, ec) == 0 && !ec)) {
      io.out << locate_miss_marker(args.id, args.session_id) << "\n";
      return 0;
    }
    auto read = bounded_file_tail(*transcript, deps.tail_max);
    if (!read) {
      io.err << PREFIX << "cannot read the transcript " << *transcript << " — no summary\n";
      return FAILED;
    }
    tail = std::move(*read);
  }
  if (text::trim_white_space(tail).empty()) {
    io.err << PREFIX << "the transcript tail holds no whole line within " << deps.tail_max << " bytes — no summary\n";
    return FAILED;
  }
  auto claude = isolation::find_claude(deps.turn);
  if (!claude) {
    io.err << PREFIX << "claude not found on PATH — no summary\n";
    return FAILED;
  }
  auto offers = deps.turn.probe(*claude);
  std::vector<std::string> argv{"-p"};
  // A saved throwaway session would become the project's latest: `claude -c` would continue it.
  if (offers.no_session_persistence) argv.emplace_back("--no-session-persistence");
  for (auto& arg : summarizer_argv(offers.safe_mode)) argv.push_back(std::move(arg));
  auto result = isolation::run_turn(deps.turn, isolation::inner_turn_command(std::move(argv), std::nullopt), *claude,
                                    summarizer_prompt(args.id, tail));
  if (!result.exited_zero()) {
    io.err << PREFIX << "the summarizer failed (" << isolation::ended_text(result, deps.turn)
           << ") — no summary — inner stderr tail: " << text::stream_tail(result.err)
           << " — inner stdout tail: " << text::stream_tail(result.out) << "\n";
    return FAILED;
  }
  if (text::trim_white_space(result.out).empty()) {
    io.err << PREFIX
           << "the summarizer printed nothing — no summary — inner stderr tail: " << text::stream_tail(result.err)
           << "\n";
    return FAILED;
  }
  io.out << result.out;
  return 0;
}

}  // namespace

EchoCommuneDeps production_echo_commune_deps() {
  EchoCommuneDeps deps;
  deps.turn = isolation::production_turn_deps();
  deps.endpoint_record = [env = deps.turn.env](const std::string& id) -> RecordAnswer {
    auto record = core::CoreRunner(env).output({{"endpoint-info", id, "--json"}, RECORD_LIMIT});
    if (!record) return tl::unexpected(RecordMiss{std::move(record.error())});
    return std::move(*record);
  };
  // The record's projects root first, then CLAUDE_CONFIG_DIR's and the home default's.
  deps.locate_transcript = [env = deps.turn.env](const std::optional<std::string>& record_root,
                                                 const std::string& session_id) -> std::optional<std::string> {
    if (!transcript::is_safe_session_id(session_id)) return std::nullopt;
    std::vector<transcript::Path> rungs;
    if (record_root && !record_root->empty()) rungs.emplace_back(*record_root);
    for (auto& rung :
         transcript::candidates(std::nullopt, env.get("CLAUDE_CONFIG_DIR"), std::nullopt, platform::home_from(env))) {
      rungs.push_back(std::move(rung));
    }
    auto hit = transcript::locate_in_candidates(rungs, session_id);
    if (!hit) return std::nullopt;
    return hit->path.string();
  };
  return deps;
}

int run_echo_commune(cli::RunArgs args, cli::FrontIo io, const EchoCommuneDeps& deps) {
  return cli::run_guarded(io.err, PREFIX, " — no summary", FAILED, [&] { return run(args, io, deps); });
}

int run_echo_commune(cli::RunArgs args, cli::FrontIo io) {
  return run_echo_commune(args, io, production_echo_commune_deps());
}

}  // namespace ckiv::echo_commune
