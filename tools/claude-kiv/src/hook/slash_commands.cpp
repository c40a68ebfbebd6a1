/*
 * Turns a submitted prompt into the text the hook adds for a slash command. skill_key takes a
 * lowercase key from a leading /kivc: command, or from a bare /word that names a shipped skill.
 * skill_body fetches that skill's text from the core's adapter strings and wraps it in a
 * kivc_skill block; for live, it joins the head with its arm and resume strings.
 * slash_command_text ties these together and sends a bare role command with a known endpoint into
 * the role editor instead.
 */
#include "hook/slash_commands.h"

#include <algorithm>

#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/env_export.h"
#include "hook/role_edit.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

constexpr std::string_view KIVC_PREFIX = "/kivc:";
constexpr std::string_view INCLUDE_DESC = "--include-desc";
// How much of a prompt the SKILL_KEY_MISS line shows, in characters.
constexpr std::size_t MISS_HEAD_CHARS = 24;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_key_char(char c) { return is_lower(c) || (c >= '0' && c <= '9') || c == '-'; }

bool is_shipped_skill(std::string_view word) {
  return std::find(KIVC_SKILLS.begin(), KIVC_SKILLS.end(), word) != KIVC_SKILLS.end();
}

// The text up to the first Unicode white space character.
std::string_view first_word(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = text::decode_utf8(text, at);
    // Invalid UTF-8 is stepped over by its decoded length and never ends the word.
    if (c.valid && text::is_white_space(c.code)) return text.substr(0, at);
    at += c.len;
  }
  return text;
}

std::string_view head_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts code points, not bytes, so a multibyte character is never split; at most count
  // characters are taken.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += text::decode_utf8(text, at).len;
  return text.substr(0, at);
}

std::string skill_block(std::string_view key, std::string_view body) {
  std::string out = "<kivc_skill name=\"";
  out += key;
  out += "\">\n";
  out += body;
  out += "\n</kivc_skill>\n";
  return out;
}

std::string skill_text_key(std::string_view key) { return "skills." + std::string(key); }

}  // namespace

std::string skill_key(std::string_view prompt) {
  const std::string_view rest = text::trim_white_space_start(prompt);
  std::string_view candidate;
  if (rest.starts_with(KIVC_PREFIX)) {
    candidate = rest.substr(KIVC_PREFIX.size());
  } else if (rest.starts_with('/')) {
    candidate = rest.substr(1);
    // A bare slash needs its whole first word to be a shipped skill: for a shipped skill "x", "/x
    // arg" qualifies but "/xy" does not.
    if (!is_shipped_skill(first_word(candidate))) return {};
  } else {
    return {};
  }
  // The key is a lowercase letter followed by lowercase letters, digits and hyphens, so
  // "/kivc:role arg" gives "role" and "/kivc:Role" gives none.
  if (candidate.empty() || !is_lower(candidate.front())) return {};
  std::size_t end = 1;
  while (end < candidate.size() && is_key_char(candidate[end])) ++end;
  return std::string(candidate.substr(0, end));
}

RoleArgs role_args(std::string_view prompt) {
  std::string_view rest = text::trim_white_space_start(prompt);
  // Prefix matching ignores word boundaries, so "/rolex" counts as /role with text "x".
  if (rest.starts_with("/kivc:role")) {
    rest.remove_prefix(std::string_view("/kivc:role").size());
  } else if (rest.starts_with("/role")) {
    rest.remove_prefix(std::string_view("/role").size());
  } else {
    return {};
  }
  RoleArgs args;
  std::string text;
  // Each --include-desc anywhere is cut out and switches on the description, and the text around
  // it is rejoined. For example, " fix --include-desc it" gives text "fix  it", keeping both inner
  // spaces.
  for (;;) {
    const std::size_t at = rest.find(INCLUDE_DESC);
    if (at == std::string_view::npos) break;
    args.scope = RoleEditScope::WithDescription;
    text += rest.substr(0, at);
    rest.remove_prefix(at + INCLUDE_DESC.size());
  }
  text += rest;
  args.text = std::string(text::trim_white_space(text));
  return args;
}

bool is_live_invocation(std::string_view prompt) { return skill_key(prompt) == "live"; }

std::string skill_body(HookHost& host, std::string_view key, LiveArm live_arm) {
  if (key.empty()) return {};
  // A missing skill string yields no block at all rather than an empty one.
  if (key != "live") {
    const std::string body = get_string(host, skill_text_key(key));
    return body.empty() ? std::string() : skill_block(key, body);
  }
  const std::string head = get_string(host, "skills.live");
  if (head.empty()) return {};
  const std::string arm = get_string(host, live_arm == LiveArm::Hosted ? "skills.live-hosted" : "skills.live-normal");
  const std::string tail = get_string(host, "skills.live-resume");
  std::string joined = head;
  // Empty parts are skipped, so no blank lines appear between the joined strings.
  for (const std::string* part : {&arm, &tail}) {
    if (part->empty()) continue;
    joined += '\n';
    joined += *part;
  }
  return skill_block(key, joined);
}

std::string skill_body_unhosted(HookHost& host, std::string_view key) { return skill_body(host, key, LiveArm::Normal); }

std::string roster_block(std::string_view roster) {
  std::string out = "<kivc_live_bringup>\n";
  out += roster;
  out += "\n</kivc_live_bringup>";
  return out;
}

std::string slash_command_text(HookHost& host, std::string_view prompt, std::string_view endpoint_id, LiveArm arm) {
  const std::string key = skill_key(prompt);
  if (key == "role") {
    const RoleArgs args = role_args(prompt);
    // Only a role command with no extra text and a known endpoint opens the editor. With text, or
    // without an id, it falls back to the role skill's body in its unhosted form.
    if (!endpoint_id.empty() && args.text.empty()) return start_role_edit(host, endpoint_id, args.scope);
    return skill_body_unhosted(host, key);
  }
  // Logged only when no key was found but /kivc: appears somewhere else in the prompt; skill_body
  // then adds nothing for the empty key.
  if (key.empty() && prompt.find(KIVC_PREFIX) != std::string_view::npos) {
    diag(host, "SKILL_KEY_MISS — prompt mentions /kivc: but is not a leading slash-command; head=" +
                   text::printed_text(std::string(head_chars(prompt, MISS_HEAD_CHARS))));
  }
  return skill_body(host, key, arm);
}

}  // namespace ckiv::hook
