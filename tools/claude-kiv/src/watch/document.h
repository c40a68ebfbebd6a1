#pragma once
// The digest document the watch judges, built here from the same records the
// core digests: no core verb hands it out. An input record opens a turn, agent
// text becomes an Agent entry (marked "api_error" when Claude Code wrote it as
// an API-error turn) and a run of tool records one ToolSprint; only the newest
// turns are kept.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <nlohmann/json.hpp>

namespace ckiv::watch {

// The manifest's [digest] window_turns: the depth the core digests.
inline constexpr std::size_t WINDOW_TURNS = 24;
// A pull reads no more than the transcript's newest bytes, from a line start:
// a long session costs each pull the same time and memory as a short one.
inline constexpr std::size_t TAIL_BYTES = std::size_t{8} << 20;

class TurnWindow {
 public:
  explicit TurnWindow(std::size_t max_turns = WINDOW_TURNS) : max_turns_(max_turns) {}
  // One digest record (a JSON object with "role"); anything else is passed over.
  void add_record(std::string_view record);
  // {"turns":[{"input":…,"entries":[{"Agent":{"text":…}},{"ToolSprint":{"tools":[…]}}]},…]}, oldest first;
  // an API-error turn's text is {"Agent":{"api_error":true,"text":…}}.
  std::string document() const;

 private:
  nlohmann::json& latest_entries();

  std::size_t max_turns_;
  std::deque<nlohmann::json> turns_;
};

// The document of a whole transcript text.
std::string document_from_text(std::string_view transcript, std::size_t max_turns = WINDOW_TURNS);

struct DocumentRefused {
  std::string why;
};
// The document of a transcript file's newest `tail_bytes` (from the first line
// that starts inside them); a FIFO, device or directory is refused without blocking.
tl::expected<std::string, DocumentRefused> document_from_file(const std::string& path,
                                                              std::size_t tail_bytes = TAIL_BYTES,
                                                              std::size_t max_turns = WINDOW_TURNS);

}  // namespace ckiv::watch
