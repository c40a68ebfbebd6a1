/*
 * Plans one psyche event. It reads the mind file within MAX_MIND_BYTES and decides a first turn
 * when the mind holds anything but white space. It then builds claude's arguments (-p, the session
 * flag, then sandbox and isolation flags) and the prompt for stdin. The run front calls plan,
 * psyche_cwd and turn_command in that order to get a spawn spec.
 */
#include "psyche/plan.h"

#include <cstring>
#include <filesystem>

#include "isolation/isolation.h"
#include "isolation/runner.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ckiv::psyche {

tl::expected<std::string, MindReadError> read_mind_file(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return tl::unexpected(MindReadError{"cannot read the mind file " + path + ": " + why});
  };
  // Never blocks on a FIFO or a device, nor reads an endless one.
  auto file = platform::RegularFile::open(path);
  if (!file) {
    if (file.error().step == platform::OpenFailure::Step::kind) return fail("not a regular file");
    return fail(std::strerror(file.error().err));
  }
  const std::string too_big = "larger than " + std::to_string(MAX_MIND_BYTES) + " bytes";
  // The stat size is checked first, and the loop checks again because the file may grow while it
  // is read.
  if (file->size() > MAX_MIND_BYTES) return fail(too_big);
  std::string text;
  text.reserve(static_cast<std::size_t>(file->size()));
  char buf[65536];
  for (;;) {
    // Each read starts at text.size(), where the last one ended, and a short read ends the loop; a
    // 70,000-byte file is read as 65,536 bytes, then 4,464.
    const auto got = file->read_at(buf, sizeof buf, text.size());
    if (!got) return fail(std::strerror(got.error()));
    text.append(buf, *got);
    if (text.size() > MAX_MIND_BYTES) return fail(too_big);  // it grew while read
    if (*got < sizeof buf) break;
  }
  // The check runs on the whole text, so a multibyte character split between two chunks is not a
  // problem.
  if (!text::is_valid_utf8(text)) return fail("not valid UTF-8");
  return text;
}

bool is_first_turn(std::string_view mind) { return !text::trim_white_space(mind).empty(); }

std::string turn_prompt(std::string_view mind, std::string_view event) {
  if (!is_first_turn(mind)) return std::string(event);
  // Trailing white space of the mind is dropped before the blank line, so mind "Be kind.\n\n" and
  // event "hi" give "Be kind.\n\nhi".
  std::string prompt(text::trim_white_space_end(mind));
  prompt += "\n\n";
  prompt += event;
  return prompt;
}

std::vector<std::string> sandbox_flags() { return isolation::inner_turn_flags("Read,Edit,Write"); }

std::vector<std::string> turn_argv(const std::string& session_id, bool is_first, bool safe_mode_supported) {
  // A first turn starts the session under the given id with --session-id, while later turns pass
  // it to --resume.
  std::vector<std::string> argv{"-p", is_first ? "--session-id" : "--resume", session_id};
  for (auto& flag : sandbox_flags()) argv.push_back(std::move(flag));
  for (auto& flag : isolation::isolation_flags(safe_mode_supported)) argv.push_back(std::move(flag));
  return argv;
}

Plan plan(const std::string& session_id, std::string_view mind, std::string_view event, bool safe_mode_supported) {
  const bool first = is_first_turn(mind);
  std::string prompt = turn_prompt(mind, event);
  // On a first turn the prompt holds the mind's text and is never blank, so Ack comes only from a
  // continue turn with a blank event.
  if (text::trim_white_space(prompt).empty()) return Ack{};
  return Turn{turn_argv(session_id, first, safe_mode_supported), std::move(prompt), first};
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) {
  if (std::holds_alternative<Ack>(plan)) return out << "Ack";
  const auto& turn = std::get<Turn>(plan);
  out << "Turn{is_first=" << (turn.is_first ? "true" : "false") << ", cmd=[";
  for (std::size_t i = 0; i < turn.cmd.size(); ++i) out << (i > 0 ? ", " : "") << '"' << turn.cmd[i] << '"';
  return out << "], prompt=\"" << turn.prompt << "\"}";
}

std::optional<std::string> psyche_cwd(std::string_view mind_path) {
  // "/a/b/mind.md" gives "/a/b", while "mind.md" has an empty parent and gives none.
  auto parent = std::filesystem::path(mind_path).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

platform::SpawnSpec turn_command(std::vector<std::string> args, const std::optional<std::string>& cwd) {
  return isolation::inner_turn_command(std::move(args), cwd);
}

}  // namespace ckiv::psyche
