// The shipped adapter manifest: valid TOML, and the rules the rest of the
// adapter relies on, judged line by line as the core reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "platform/files.h"

namespace ckiv::manifest {
namespace {

// The least window_turns any digest section may declare; breaches compares against it, while the
// TOML test repeats the literal 12.
constexpr std::uint64_t MIN_WINDOW = 12;

// Splits on line feeds and drops one trailing carriage return per line, so CRLF text reads the
// same; a final line feed adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Only a line that begins with '[' and ends with ']', with nothing trimmed, is a header:
// "[digest]" gives "digest", while "  [digest]" or "[digest] # note" is not a header.
std::optional<std::string> header_name(const std::string& line) {
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return line.substr(1, line.size() - 2);
  return std::nullopt;
}

// Strips blanks and tabs from both ends; empty or all-blank text gives an empty string.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// What follows the key once blanks and "=" are skipped.
std::string value_after(const std::string& line, std::string_view key) {
  // Callers have checked that the line starts with the key, so reading starts inside the line.
  std::size_t at = key.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '=')) ++at;
  return line.substr(at);
}

// Tells a missing line (found false) from one present but not an unsigned integer (found true, no
// value).
struct Declared {
  bool found = false;                  // a window_turns line was met in the section
  std::optional<std::uint64_t> value;  // its value, when it is an unsigned integer
};

// Tracks the current header while scanning; only a line starting at column 0 with "window_turns",
// inside exactly the named section, counts, and the first such line decides. Text from '#' on is
// cut and the rest trimmed, so "window_turns = 12   # heal scan" gives 12.
Declared window_turns_of(const std::string& text, const std::string& section) {
  std::string current;
  for (const auto& line : lines_of(text)) {
    if (auto name = header_name(line)) {
      current = *name;
      continue;
    }
    if (current != section || !line.starts_with("window_turns")) continue;
    std::string value = value_after(line, "window_turns");
    value = trim(value.substr(0, value.find('#')));
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars must consume every character, so "12x", "-3" and "many" give found with no value;
    // an empty value is rejected too.
    if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) return {true, std::nullopt};
    return {true, number};
  }
  return {};
}

// Lists, in file order, the headers that start with "profiles." and end with ".digest";
// "profiles.plain" is not one.
std::vector<std::string> digest_overlays(const std::string& text) {
  std::vector<std::string> overlays;
  for (const auto& line : lines_of(text)) {
    auto name = header_name(line);
    if (name && name->starts_with("profiles.") && name->ends_with(".digest")) overlays.push_back(*name);
  }
  return overlays;
}

// Both the base "session." sections and per-profile overrides of the three commands count, so
// overrides are held to the shim rule as well.
bool is_session_command_section(const std::string& name) {
  return (name.starts_with("session.") || name.starts_with("profiles.")) &&
         (name.ends_with(".psyche_init") || name.ends_with(".psyche_resume") || name.ends_with(".echo_commune"));
}

// (section, command value) for every command line of an internal session section.
std::vector<std::pair<std::string, std::string>> session_commands(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> commands;
  std::string current;
  for (const auto& line : lines_of(text)) {
    if (auto name = header_name(line)) {
      current = *name;
      continue;
    }
    // The value is kept with its quotes, which is why the breach message shows the command quoted.
    if (is_session_command_section(current) && line.starts_with("command")) {
      commands.emplace_back(current, trim(value_after(line, "command")));
    }
  }
  return commands;
}

// Returns every broken rule in this order: the base window, each overlay window, each command that
// skips the shim, then the base-leaf count; an empty list means all hold.
std::vector<std::string> breaches(const std::optional<std::string>& text) {
  if (!text) return {"adapter manifest must be readable"};
  std::vector<std::string> out;
  const auto base = window_turns_of(*text, "digest");
  // An unparsable base value is reported the same way as a missing one.
  if (!base.value) {
    out.emplace_back("[digest] window_turns must be declared in the adapter manifest");
  } else if (*base.value < MIN_WINDOW) {
    out.push_back("[digest] declares window_turns = " + std::to_string(*base.value) +
                  ", heal scan needs >= " + std::to_string(MIN_WINDOW));
  }
  // An overlay with no window_turns of its own passes; only a declared value below the minimum
  // fails.
  for (const auto& overlay : digest_overlays(*text)) {
    const auto declared = window_turns_of(*text, overlay);
    if (declared.value && *declared.value < MIN_WINDOW) {
      out.push_back("[" + overlay + "] declares window_turns = " + std::to_string(*declared.value) +
                    ", heal scan needs >= " + std::to_string(MIN_WINDOW) +
                    " (a declared leaf WINS over the base depth for every endpoint under that profile)");
    }
  }
  std::size_t base_leaves = 0;
  for (const auto& [section, command] : session_commands(*text)) {
    // The test is only that "claude-kiv" appears somewhere in the command text.
    if (command.find("claude-kiv") == std::string::npos) {
      out.push_back("[" + section +
                    "] command does not route through the shim — the foreign-config isolation (argv flags the shim "
                    "appends) would be silently bypassed: " +
                    command);
    }
    // Each command line under a "session." section adds one; profile overrides do not count toward
    // the three.
    if (section.starts_with("session.")) ++base_leaves;
  }
  if (base_leaves < 3) {
    out.push_back("base psyche_init + psyche_resume + echo_commune command leaves must exist (found " +
                  std::to_string(base_leaves) + ")");
  }
  return out;
}

// Read once during static initialization; nullopt when the file cannot be read, which both tests
// below turn into a failure.
const std::optional<std::string> SHIPPED = platform::read_file(CLAUDE_KIV_MANIFEST);

TEST(Manifest, ShippedFileIsValidToml) {
  ASSERT_TRUE(SHIPPED);
  toml::table table;
  try {
    // Passing the manifest path as the source name makes a parse error name the file.
    table = toml::parse(std::string_view(*SHIPPED), std::string_view(CLAUDE_KIV_MANIFEST));
  } catch (const toml::parse_error& e) {
    FAIL() << e;
  }
  // A missing or non-integer value becomes 0 and so fails the check.
  EXPECT_GE(table.at_path("digest.window_turns").value<std::int64_t>().value_or(0), 12);
  EXPECT_TRUE(table.at_path("digest.strategy").value<std::string>());
  EXPECT_TRUE(table.at_path("digest.extractor").value<std::string>());
  for (const char* leaf :
       {"session.psyche_init.command", "session.psyche_resume.command", "session.echo_commune.command"}) {
    EXPECT_TRUE(table.at_path(leaf).value<std::string>()) << leaf;
  }
}

TEST(Manifest, ShippedFileKeepsTheRules) { EXPECT_THAT(breaches(SHIPPED), ::testing::IsEmpty()); }

TEST(Manifest, RulesCatchBreaches) {
  EXPECT_THAT(breaches(std::nullopt), ::testing::ElementsAre("adapter manifest must be readable"));
  // The trailing comment is cut before parsing, leaving 12.
  EXPECT_EQ(window_turns_of("[digest]\nwindow_turns = 12   # heal scan\n", "digest").value, 12u);

  // profiles.plain is no digest overlay, so its window_turns = 3 is never checked; fast.digest
  // declares no window and passes; tiny.digest declares 6; the three session commands give the
  // base count of 3.
  const std::string text =
      "[digest]\nwindow_turns = 24\n"
      "[profiles.plain]\nnote = \"x\"\nwindow_turns = 3\n"
      "[profiles.fast.digest]\nextractor = \"other\"\n"
      "[profiles.tiny.digest]\nwindow_turns = 6\n"
      "[session.psyche_init]\ncommand = \"claude-kiv psyche --id {id}\"\n"
      "[session.psyche_resume]\ncommand = \"claude-kiv psyche --id {id}\"\n"
      "[session.echo_commune]\ncommand = \"claude-kiv echo-commune --id {id}\"\n"
      "[profiles.tiny.psyche_resume]\ncommand = \"claude -p --resume {id}\"\n";
  EXPECT_THAT(digest_overlays(text), ::testing::ElementsAre("profiles.fast.digest", "profiles.tiny.digest"));
  EXPECT_FALSE(window_turns_of(text, "profiles.fast.digest").found);
  EXPECT_EQ(window_turns_of(text, "profiles.tiny.digest").value, 6u);
  // No "[profiles.tiny]" header exists, so that section has no lines at all.
  EXPECT_FALSE(window_turns_of(text, "profiles.tiny").found);
  EXPECT_THAT(breaches(text),
              ::testing::ElementsAre(
                  "[profiles.tiny.digest] declares window_turns = 6, heal scan needs >= 12 (a declared leaf WINS over "
                  "the base depth for every endpoint under that profile)",
                  "[profiles.tiny.psyche_resume] command does not route through the shim — the foreign-config "
                  "isolation (argv flags the shim appends) would be silently bypassed: \"claude -p --resume {id}\""));

  // Base 8 is below 12, and with no session sections the base-leaf count is 0.
  EXPECT_THAT(breaches(std::string("[digest]\nwindow_turns = 8\n")),
              ::testing::ElementsAre("[digest] declares window_turns = 8, heal scan needs >= 12",
                                     "base psyche_init + psyche_resume + echo_commune command leaves must exist "
                                     "(found 0)"));
  // "many" is found but has no value, so it is reported as undeclared.
  EXPECT_THAT(breaches(std::string("[digest]\nwindow_turns = many\n"))[0],
              "[digest] window_turns must be declared in the adapter manifest");
}

}  // namespace
}  // namespace ckiv::manifest
