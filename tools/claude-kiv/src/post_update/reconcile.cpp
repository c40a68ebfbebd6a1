/*
 * Pure helpers for reconciling the kivc plugin after an update, none of which keeps state. They
 * decide from which CLIs were found, read the registry and update-result JSON texts, and build
 * argument lists plus the installer's separate fetch and run commands. They also pull a "from A to
 * B" version pair out of the CLI's output and turn it into notice text. Callers chain them:
 * find_version_transition's result feeds reworded_notice or verified_notice, and arbiter yields
 * SENTINEL when a reconciliation or an applied adapter happened.
 */
#include "post_update/reconcile.h"

#include <nlohmann/json.hpp>

#include "text/unicode.h"

namespace ckiv::post_update {

namespace {

// With no callback and exceptions off, malformed text gives a discarded value, which is not an
// object, so each reader returns false instead of throwing.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

constexpr std::string_view CHECK = "\xE2\x9C\x94";  // ✔

}  // namespace

// claude wins when both are found.
std::optional<std::string> cli_preference(bool claude_found, bool ccs_found) {
  if (claude_found) return "claude";
  if (ccs_found) return "ccs";
  return std::nullopt;
}

bool needs_claude_install(bool claude_found, bool ccs_found) { return !claude_found && !ccs_found; }

// A found ccs gets its own plugin update whenever the preferred CLI is another one, e.g. "claude".
bool ccs_followup_needed(std::string_view preferred, bool ccs_found) { return ccs_found && preferred != "ccs"; }

bool marketplace_registered_in(std::string_view known_marketplaces) {
  auto value = parse(known_marketplaces);
  if (!value.is_object()) return false;
  // A match by key, or any entry whose source.repo is MARKETPLACE_REPO, counts, so the marketplace
  // registered under another name is still found.
  if (value.contains(MARKETPLACE_NAME)) return true;
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_object()) continue;
    auto source = entry.find("source");
    if (source == entry.end() || !source->is_object()) continue;
    auto repo = source->find("repo");
    if (repo != source->end() && repo->is_string() && repo->get_ref<const std::string&>() == MARKETPLACE_REPO) {
      return true;
    }
  }
  return false;
}

bool plugin_installed_in(std::string_view installed_plugins) {
  auto value = parse(installed_plugins);
  if (!value.is_object()) return false;
  auto plugins = value.find("plugins");
  return plugins != value.end() && plugins->is_object() && plugins->contains(PLUGIN_REF);
}

bool update_applied_in(std::string_view update_result) {
  auto value = parse(update_result);
  if (!value.is_object()) return false;
  auto applied = value.find("adapter_applied");
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  return applied != value.end() && applied->is_boolean() && applied->get<bool>();
}

std::vector<std::string> marketplace_add() { return {"plugin", "marketplace", "add", std::string(MARKETPLACE_REPO)}; }

std::vector<std::string> marketplace_update() {
  return {"plugin", "marketplace", "update", std::string(MARKETPLACE_NAME)};
}

std::vector<std::string> plugin_sync(bool installed) {
  return {"plugin", installed ? "update" : "install", std::string(PLUGIN_REF)};
}

std::vector<std::string> ccs_followup_args() { return {"plugin", "update", std::string(PLUGIN_REF)}; }

// --fail turns HTTP errors into a failed exit, "--proto =https" keeps redirects on https, and
// --tlsv1.2 sets the lowest TLS version. The script lands in script_path and bash runs it as a
// second command, with no pipe.
Installer claude_installer(std::string_view url, const std::string& script_path) {
  return Installer{
      Command{"curl",
              {"--fail", "--silent", "--show-error", "--location", "--proto", "=https", "--tlsv1.2", "--output",
               script_path, std::string(url)}},
      Command{"bash", {script_path}},
  };
}

bool installer_url_acceptable(std::string_view url) {
  if (!url.starts_with("https://") || url.size() == 8) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  return true;
}

std::string claude_manual_install_hint(std::string_view url) {
  return "curl -fsSL " + std::string(url) + " | bash   (bash)";
}

// "kivc updated from 1.2.0 to 1.3.0." gives from "1.2.0" and, once the trailing '.' is stripped,
// to "1.3.0". The first " from " and the first " to " after it are used.
std::optional<Transition> parse_version_transition(std::string_view line) {
  auto from = line.find(" from ");
  if (from == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(from + 6);
  auto to = rest.find(" to ");
  if (to == std::string_view::npos) return std::nullopt;
  std::string from_version(text::trim_white_space(rest.substr(0, to)));
  auto after = text::trim_white_space_start(rest.substr(to + 4));
  std::size_t end = 0;
  while (end < after.size()) {
    // Decoding lets Unicode white space end the version too; invalid bytes stay part of the token.
    auto c = text::decode_utf8(after, end);
    if (c.valid && text::is_white_space(c.code)) break;
    end += c.len;
  }
  std::string to_version(after.substr(0, end));
  while (!to_version.empty() && (to_version.back() == '.' || to_version.back() == ',')) to_version.pop_back();
  if (from_version.empty() || to_version.empty()) return std::nullopt;
  return Transition{std::move(from_version), std::move(to_version)};
}

namespace {

bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto c = text::decode_utf8(text, at);
    if (c.valid && text::is_white_space(c.code)) return true;
    at += c.len;
  }
  return false;
}

}  // namespace

std::optional<Transition> find_version_transition(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(start, end - start);
    // Only an update line: "kivc is read from its folder, <path>: nothing to
    // update." also has a " from " and a " to ", and is no change.
    if (line.find("kivc") != std::string_view::npos && line.find(" updated from ") != std::string_view::npos) {
      auto pair = parse_version_transition(line);
      // A from-version holding white space means the words matched prose, not a version, so the
      // search moves on to later lines.
      if (pair && !has_white_space(pair->first)) return pair;
    }
    // When the last line has no newline, end equals the size and the loop stops.
    start = end + 1;
  }
  return std::nullopt;
}

std::string reworded_notice(const std::optional<Transition>& versions) {
  if (!versions) {
    return std::string(CHECK) +
           " Claude Code plugin \"kivc\" reconciled. Active sessions need to run the /reload-plugins command.";
  }
  return std::string(CHECK) + " Claude Code plugin \"kivc\" updated from " + versions->first + " to " +
         versions->second + ". Active sessions need to run the /reload-plugins command.";
}

std::string verified_notice(const std::optional<Transition>& versions, bool just_installed) {
  std::string notice = std::string(CHECK) + " VERIFIED: nplex marketplace registered + Claude Code plugin \"kivc\" ";
  // With no version pair the notice says "installed".
  notice += versions ? "updated " + versions->first + " \xE2\x86\x92 " + versions->second : std::string("installed");
  notice += ". Active Claude Code sessions need `/reload-plugins` (new sessions pick it up automatically).";
  if (just_installed) {
    notice += " **Claude Code was just installed** — run `claude` once to log in before going live.";
  }
  return notice;
}

std::string arbiter(bool reconciled, bool applied) {
  return reconciled || applied ? std::string(SENTINEL) : std::string();
}

}  // namespace ckiv::post_update
