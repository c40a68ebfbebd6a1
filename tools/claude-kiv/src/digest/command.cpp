/*
 * Runs the digest command: it parses the flags, settles on a transcript path, streams the
 * extracted records to standard output through StreamSink, and reports each failure on standard
 * error after PREFIX. A --in that names an existing non-directory is read directly. Otherwise the
 * candidate roots built from the flags, CLAUDE_CONFIG_DIR and the home directory are searched for
 * the session. After a successful extraction, extraction_report decides whether a warning follows.
 * run_digest runs the body inside cli::run_guarded, and the two-argument overload supplies
 * production_digest_deps.
 */
#include "digest/command.h"

#include <filesystem>
#include <ostream>

#include "cli/front_flags.h"
#include "platform/environment.h"
#include "text/log_quote.h"
#include "transcript/location.h"
#include "transcript/source.h"

namespace ckiv::digest {

namespace {

constexpr std::string_view PREFIX = "claude-kiv digest: ";

// Records go straight to the stream; a failed stream is a failed write.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  // The answer reflects the stream's whole state after the write, so a failure from an earlier
  // write also makes this one report false.
  bool write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out_.good();
  }
  bool flush() override { return out_.flush().good(); }

 private:
  std::ostream& out_;
};

int digest_body(cli::RunArgs raw, cli::FrontIo io, const DigestDeps& deps) {
  // session_args answers either an int, which is returned at once as the exit status, or Args;
  // args.session is dereferenced next, so this path relies on Args arriving with a session set.
  const auto opened_args = cli::session_args(parse_args(raw), PREFIX, USAGE, io);
  if (const auto* status = std::get_if<int>(&opened_args)) return *status;
  const auto& args = std::get<Args>(opened_args);
  const std::string& session = *args.session;

  // --in naming a file (anything but a directory) is the transcript itself.
  std::string path;
  // The error_code overloads keep filesystem errors from throwing; an error makes exists() false,
  // so the candidate search is taken instead.
  std::error_code ec;
  if (args.in_path && std::filesystem::exists(*args.in_path, ec) && !std::filesystem::is_directory(*args.in_path, ec)) {
    path = *args.in_path;
  } else {
    // On a miss, every candidate root is listed in the message, in the order candidates() gave
    // them, so the user sees each place that was searched.
    const auto rungs = transcript::candidates(args.config_dir, deps.env.get("CLAUDE_CONFIG_DIR"), args.in_path,
                                              platform::home_from(deps.env));
    const auto hit = transcript::locate_in_candidates(rungs, session);
    if (!hit) {
      // one_line keeps a session id or path from splitting the diagnostic across lines.
      io.err << PREFIX << "no transcript for session " << text::one_line(session) << " under";
      for (const auto& rung : rungs) io.err << " " << text::one_line(rung.string());
      io.err << "\n";
      return 1;
    }
    path = hit->path.string();
  }

  auto opened = transcript::TranscriptFile::open(path);
  if (!opened) {
    io.err << PREFIX << text::one_line(opened.error()) << "\n";
    return 1;
  }
  // Records reach io.out as extract writes them, so a later read error still leaves what was found
  // on standard output.
  StreamSink sink(io.out);
  const auto result = extract(*opened, sink);
  if (!result) {
    io.err << PREFIX << result.error().message << " (" << text::one_line(path) << ")\n";
    return 1;
  }
  // A report goes to standard error only after a successful extraction and leaves the exit status
  // at 0.
  if (auto report = extraction_report(*result, path)) {
    io.err << text::one_line(*report) << "\n";
  }
  return 0;
}

}  // namespace

// Each flag writes straight into its field of `parsed`; a help request returns HelpAsked and drops
// whatever values were read.
tl::expected<std::variant<Args, HelpAsked>, std::string> parse_args(cli::RunArgs args) {
  Args parsed;
  const cli::Flag flags[] = {
      {.name = "--session", .value = &parsed.session},
      {.name = "--in", .value = &parsed.in_path},
      {.name = "--config-dir", .value = &parsed.config_dir},
  };
  const auto read = cli::parse_flags(args, flags, cli::SESSION_FLAG_RULES);
  if (!read) return tl::unexpected(read.error());
  if (*read == cli::FlagsRead::HelpAsked) return HelpAsked{};
  return parsed;
}

std::optional<std::string> extraction_report(const ExtractCounts& counts, std::string_view path) {
  // Silent when any input record was written or when no line parsed. Example: 40 entries, 0 typed
  // turns gives the first message; 40 entries, 3 typed turns, 0 input records gives the second.
  if (counts.input_records != 0 || counts.entries == 0) return std::nullopt;
  const std::string entries = std::to_string(counts.entries);
  if (counts.typed_user_turns == 0) {
    return "claude-kiv digest: " + entries + " entries in " + std::string(path) +
           " but no typed user turn among them, so ZERO input records — consistent with a session that has not been "
           "prompted yet, and equally consistent with an extraction reading the wrong transcript. Reporting what was "
           "seen rather than exiting empty and quiet.";
  }
  return "claude-kiv digest: " + entries + " entries in " + std::string(path) + " include " +
         std::to_string(counts.typed_user_turns) +
         " typed user turn(s) but extraction emitted ZERO input records — every turn was suppressed. A turn seals off "
         "an extracted Input record, so this endpoint cannot seal (input_seq stays null) and its silence will read as "
         "an idle agent. This is an extraction fault, not an idle session.";
}

DigestDeps production_digest_deps() { return DigestDeps{}; }

// The body runs inside cli::run_guarded with this command's prefix.
int run_digest(cli::RunArgs args, cli::FrontIo io, const DigestDeps& deps) {
  return cli::run_guarded(PREFIX, io, [&] { return digest_body(args, io, deps); });
}

int run_digest(cli::RunArgs args, cli::FrontIo io) { return run_digest(args, io, production_digest_deps()); }

}  // namespace ckiv::digest
