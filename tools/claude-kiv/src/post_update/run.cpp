/*
 * Reconciles the kivc plugin after an update. It finds claude or ccs on PATH and runs Claude
 * Code's installer only when that is missing and --install-claude was given. It then adds or
 * updates the nplex marketplace, syncs the plugin, runs a ccs follow-up when one is needed, and
 * re-reads both registries under the config folder to confirm the result. Reconciler resolves that
 * folder once in its constructor. Each failing step reports one prefixed stderr line through fail
 * and answers status 1, so run stops at the first failure. Notices and any sentinel are printed
 * only after the registries agree; run_post_update wraps it all in run_guarded.
 */
#include "post_update/run.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/flags.h"
#include "cli/guard.h"
#include "platform/files.h"
#include "post_update/reconcile.h"
#include "text/stream_tail.h"

namespace ckiv::post_update {

namespace {

// Starts every stderr line this front writes: from fail, the usage error and run_guarded.
constexpr std::string_view PREFIX = "claude-kiv post-update: ";
constexpr int FAILED = 1;
// Far above any registry or update context Claude Code and the core write.
constexpr std::size_t OUTSIDE_FILE_MAX = std::size_t{16} << 20;

// A file this run does not own: absent when nothing is there, else its text,
// or why not. A FIFO or device is refused without waiting on it, and nothing
// past the bound is read.
tl::expected<std::optional<std::string>, std::string> read_outside(const std::string& path) {
  auto read = platform::read_bounded(path, OUTSIDE_FILE_MAX);
  if (!read) return tl::unexpected(std::move(read.error()));
  // read_bounded answers an empty optional when nothing is at the path, and that passes through as
  // "absent" rather than as an error.
  if (!*read) return std::optional<std::string>();
  // A file over the bound is refused instead of handing on truncated text.
  if ((*read)->over) return tl::unexpected("larger than " + std::to_string(OUTSIDE_FILE_MAX) + " bytes");
  return std::optional<std::string>(std::move((*read)->text));
}

// install_claude is set by the bare flag; update_context holds the path given after
// --update-context and is empty when the flag is absent.
struct Options {
  bool install_claude = false;
  std::optional<std::string> update_context;
};

tl::expected<Options, std::string> parse_args(cli::RunArgs args) {
  Options options;
  // Each Flag binds either a bool (.on) or a value (.value), and parse_flags writes through these
  // pointers straight into options.
  const cli::Flag flags[] = {
      {.name = "--install-claude", .on = &options.install_claude},
      {.name = "--update-context", .value = &options.update_context},
  };
  if (auto read = cli::parse_flags(args, flags); !read) return tl::unexpected(read.error());
  return options;
}

class Reconciler {
 public:
  Reconciler(cli::FrontIo io, const PostUpdateDeps& deps) : io_(io), deps_(deps) {
    auto config = deps.env.get("CLAUDE_CONFIG_DIR");
    // An empty CLAUDE_CONFIG_DIR counts as unset, so the folder falls back to home_dir's answer
    // plus "/.claude".
    config_dir_ = config && !config->empty() ? *config : platform::home_dir(deps.env) + "/.claude";
  }

  int run(const Options& options) {
    bool applied = false;
    // A context that is missing or cannot be read says nothing was applied, as an empty one does.
    if (options.update_context) {
      // The first value_or turns a read error into "absent", and the second turns absent into
      // empty text, so every unreadable case reaches update_applied_in as "".
      applied = update_applied_in(read_outside(*options.update_context).value_or(std::nullopt).value_or(""));
    }
    std::string path_list = deps_.env.get("PATH").value_or("");
    auto claude = platform::find_on_path("claude", path_list);
    auto ccs = platform::find_on_path("ccs", path_list);
    bool just_installed = false;
    if (needs_claude_install(claude.has_value(), ccs.has_value())) {
      auto url = deps_.env.get("CLAUDE_KIV_INSTALLER_URL").value_or(std::string(DEFAULT_INSTALLER_URL));
      if (!options.install_claude) {
        return fail("Claude Code is not installed (neither claude nor ccs is on PATH). Install it with\n  " +
                    claude_manual_install_hint(url) +
                    "\nor run claude-kiv post-update --install-claude to fetch and run that installer.");
      }
      if (!install_claude(url)) return FAILED;
      just_installed = true;
      // The installer may put claude in ~/.local/bin, which the current PATH need not contain, so
      // the search widens to that folder only for this retry.
      claude = platform::find_on_path("claude", path_list + ":" + platform::home_dir(deps_.env) + "/.local/bin");
      if (!claude) return fail("the installer finished but claude is still not found on PATH or in ~/.local/bin");
    }
    const std::string preferred = *cli_preference(claude.has_value(), ccs.has_value());
    // A preference of "claude" picks the claude path; any other answer runs the plugin steps
    // through ccs.
    const std::string& cli_path = preferred == "claude" ? *claude : *ccs;
    auto marketplaces = registry(KNOWN_MARKETPLACES);
    auto plugins = registry(INSTALLED_PLUGINS);
    if (!marketplaces || !plugins) return FAILED;
    bool registered = marketplace_registered_in(*marketplaces);
    // Whether the marketplace is already registered picks update over add, so a repeated
    // post-update does not add it a second time.
    if (!step(preferred, cli_path, registered ? marketplace_update() : marketplace_add())) return FAILED;
    auto synced = step(preferred, cli_path, plugin_sync(plugin_installed_in(*plugins)));
    if (!synced) return FAILED;
    // The version transition is looked for in the sync step's stdout followed by its stderr.
    auto versions = find_version_transition(synced->out + "\n" + synced->err);
    if (ccs_followup_needed(preferred, ccs.has_value()) && !step("ccs", *ccs, ccs_followup_args())) return FAILED;
    // Exit status alone is not taken as proof: the registries are read again after every command
    // has run.
    marketplaces = registry(KNOWN_MARKETPLACES);
    plugins = registry(INSTALLED_PLUGINS);
    if (!marketplaces || !plugins) return FAILED;
    std::string missing;
    if (!marketplace_registered_in(*marketplaces)) missing = "the nplex marketplace is not registered";
    if (!plugin_installed_in(*plugins)) {
      // With both absent the message reads "the nplex marketplace is not registered and the kivc
      // plugin is not installed".
      missing += std::string(missing.empty() ? "" : " and ") + "the kivc plugin is not installed";
    }
    if (!missing.empty()) {
      return fail("every command succeeded but Claude Code's registries under " + config_dir_ + "/plugins say " +
                  missing + " — not verified");
    }
    io_.out << reworded_notice(versions) << "\n" << verified_notice(versions, just_installed) << "\n";
    // arbiter answers the sentinel text; an empty answer prints nothing.
    if (auto sentinel = arbiter(true, applied); !sentinel.empty()) io_.out << sentinel << "\n";
    return 0;
  }

 private:
  static constexpr std::string_view KNOWN_MARKETPLACES = "known_marketplaces.json";
  static constexpr std::string_view INSTALLED_PLUGINS = "installed_plugins.json";
  // 4 << 20 bytes (4 MiB) is the output cap handed to every spawned command.
  static constexpr std::size_t OUTPUT_CAP = 4u << 20;

  // Answers FAILED so callers can write `return fail(...)`.
  int fail(const std::string& message) {
    io_.err << PREFIX << message << "\n";
    return FAILED;
  }

  // The registry's text; an absent one is empty (nothing registered yet),
  // one that cannot be read or is not JSON is reported and answers none.
  std::optional<std::string> registry(std::string_view name) {
    std::string path = config_dir_ + "/plugins/" + std::string(name);
    auto read = read_outside(path);
    if (!read) {
      fail("cannot read Claude Code's plugin registry " + path + " (" + read.error() + ")");
      return std::nullopt;
    }
    // Absent text returns before the JSON check, so an empty registry is never rejected as "not
    // JSON".
    if (!*read) return std::string();
    std::string text = std::move(**read);
    if (!nlohmann::json::accept(text)) {
      fail("Claude Code's plugin registry " + path +
           " is not JSON — repair or remove it (Claude Code rebuilds it), then run post-update again");
      return std::nullopt;
    }
    return text;
  }

  platform::SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
    platform::SpawnSpec spec;
    spec.program = path;
    spec.args = args;
    // Each child gets the whole environment of this run.
    spec.env = deps_.env;
    spec.limit = limit;
    spec.output_cap = OUTPUT_CAP;
    return deps_.run(spec);
  }

  // Joins the name and each argument with single spaces, for example "claude" with {"a", "b"}
  // gives "claude a b".
  static std::string shown(std::string_view name, const std::vector<std::string>& args) {
    std::string text(name);
    for (const auto& arg : args) text += " " + arg;
    return text;
  }

  static std::string failure(std::string_view name, const std::vector<std::string>& args,
                             const platform::SpawnResult& r, std::chrono::milliseconds limit) {
    return "`" + shown(name, args) + "` failed (" + platform::ended_text(r, limit, OUTPUT_CAP) +
           ") — stderr tail: " + text::stream_tail(r.err) + " — stdout tail: " + text::stream_tail(r.out);
  }

  // The command's result when it succeeded; a failure is reported and answers none.
  std::optional<platform::SpawnResult> step(std::string_view name, const std::string& path,
                                            const std::vector<std::string>& args) {
    // Plugin commands run under command_limit, while the installer uses installer_limit.
    auto result = spawn(path, args, deps_.command_limit);
    if (!result.exited_zero()) {
      fail(failure(name, args, result, deps_.command_limit));
      return std::nullopt;
    }
    return result;
  }

  bool install_claude(const std::string& url) {
    // The URL is checked before any folder is made or anything is fetched.
    if (!installer_url_acceptable(url)) {
      fail("CLAUDE_KIV_INSTALLER_URL must be an https:// address without blanks: " + url);
      return false;
    }
    std::string path_list = deps_.env.get("PATH").value_or("");
    // mkdtemp replaces the trailing XXXXXX inside dir's own buffer, so dir then names the folder
    // actually created, with mode 0700.
    std::string dir = (std::filesystem::temp_directory_path() / "claude-kiv-install-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      fail("cannot make a private folder for the installer script");
      return false;
    }
    auto installer = claude_installer(url, dir + "/install.sh");
    bool ok = true;
    // Fetch runs before run, and any failure breaks out, so the script never runs after a failed
    // fetch.
    for (const auto* command : {&installer.fetch, &installer.run}) {
      auto program = platform::find_on_path(command->program, path_list);
      if (!program) {
        fail(command->program + " not found on PATH — cannot run Claude Code's installer");
        ok = false;
        break;
      }
      auto result = spawn(*program, command->args, deps_.installer_limit);
      if (!result.exited_zero()) {
        fail("Claude Code's installer: " + failure(command->program, command->args, result, deps_.installer_limit));
        ok = false;
        break;
      }
    }
    std::error_code ignored;
    // Removal runs on every path once the folder exists, and its error is ignored so cleanup
    // cannot change the answer.
    std::filesystem::remove_all(dir, ignored);
    return ok;
  }

  cli::FrontIo io_;
  // Held by reference, so a Reconciler must not outlive the deps it was built with.
  const PostUpdateDeps& deps_;
  std::string config_dir_;
};

}  // namespace

int run_post_update(cli::RunArgs args, cli::FrontIo io, const PostUpdateDeps& deps) {
  return cli::run_guarded(io.err, PREFIX, "", FAILED, [&] {
    const auto parsed = parse_args(args);
    if (!parsed) {
      // A bad command line prints the parse error and USAGE and answers 2, not FAILED.
      io.err << PREFIX << parsed.error() << "\n" << USAGE << "\n";
      return 2;
    }
    return Reconciler(io, deps).run(*parsed);
  });
}

int run_post_update(cli::RunArgs args, cli::FrontIo io) { return run_post_update(args, io, PostUpdateDeps{}); }

}  // namespace ckiv::post_update
