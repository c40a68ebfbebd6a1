/*
 * Reads environment values either live from the process or from a fixed entry list, and works out
 * the user's home from them. get and entries use the live environment only when no fixed list was
 * given. home_from, park_home and home_dir add rules on top of get for empty and non-UTF-8 values,
 * and home_dir falls back to parsing /etc/passwd for the real uid.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace ckiv::platform {

namespace {

std::optional<std::string> value_in(std::string_view entry, std::string_view name) {
  // The '=' must come right after the whole name, so a lookup of PATH does not match a
  // "PATHEXT=..." entry.
  if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
    return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::optional<std::string> passwd_home() {
  auto passwd = read_regular_file("/etc/passwd");
  if (!passwd) return std::nullopt;
  return passwd_home_of(*passwd, getuid());
}

}  // namespace

std::optional<std::string> Environment::get(std::string_view name) const {
  if (!fixed_) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  for (const auto& entry : *fixed_) {
    // When a name repeats in the fixed list, its first entry wins.
    if (auto value = value_in(entry, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Environment::entries() const {
  if (fixed_) return *fixed_;
  std::vector<std::string> all;
  // environ can be null when the process has no environment; the loop then yields an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) all.emplace_back(*entry);
  return all;
}

std::optional<std::string> passwd_home_of(std::string_view passwd, unsigned uid) {
  while (!passwd.empty()) {
    const auto end = passwd.find('\n');
    const std::string_view line = passwd.substr(0, end);
    // A last line without a trailing newline takes the rest of the text.
    passwd.remove_prefix(end == std::string_view::npos ? passwd.size() : end + 1);
    if (line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const auto colon = line.find(':', at);
      // At the last field colon is npos, so colon - at wraps to a huge count and substr takes the
      // rest of the line; "a::b" splits into "a", "" and "b".
      fields.push_back(line.substr(at, colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (fields.size() != 7 || text::parse_unsigned<unsigned>(fields[2]) != uid) continue;
    // A matching entry with an empty home field ends the search with nothing instead of trying
    // later lines.
    if (fields[5].empty()) return std::nullopt;
    return std::string(fields[5]);
  }
  return std::nullopt;
}

std::optional<std::string> home_from(const Environment& env) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env.get(name);
    if (value && text::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> park_home(const Environment& env) {
  auto home = home_from(env);
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::string home_dir(const Environment& env) {
  if (auto home = home_from(env); home && !home->empty()) return *home;
  // An empty HOME names no folder, but the state root needs one.
  if (auto home = env.get("USERPROFILE"); home && !home->empty() && text::is_valid_utf8(*home)) return *home;
  // The passwd entry is looked up by the real uid (getuid), not the effective one.
  if (auto home = passwd_home()) return *home;
  return "/";
}

}  // namespace ckiv::platform
