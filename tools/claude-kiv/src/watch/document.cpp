/*
 * Builds the watch's digest document: digest::extract reads transcript bytes from a string or from
 * a file's tail, WindowSink cuts its output into lines, and TurnWindow turns each line into a turn
 * or an entry, keeping only the newest max_turns turns. For a file, TailSource starts tail_bytes
 * before the end and drops the partial line it lands in.
 */
#include "watch/document.h"

#include <algorithm>
#include <filesystem>

#include "digest/extract.h"
#include "platform/files.h"
#include "text/line_reader.h"

namespace ckiv::watch {

namespace {

using nlohmann::json;

// The pointer points into `object`, so it is only good while that json lives; it is null when the
// key is missing or not a string.
const std::string* string_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Records arrive in batches; each complete line is one record.
class WindowSink final : public digest::ByteSink {
 public:
  explicit WindowSink(TurnWindow& window) : window_(window) {}
  // A line split across writes collects in partial_: writing "ab" then "c\nd" adds the record
  // "abc" and keeps "d". Bytes after the last newline never become a record, since flush does
  // nothing.
  bool write(std::string_view bytes) override {
    for (;;) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) break;
      if (partial_.empty()) {
        window_.add_record(bytes.substr(0, end));
      } else {
        partial_.append(bytes.substr(0, end));
        window_.add_record(partial_);
        partial_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
    partial_.append(bytes);
    return true;
  }
  bool flush() override { return true; }

 private:
  TurnWindow& window_;
  std::string partial_;
};

// A file's bytes from `start` up to its size when opened; a start inside a
// line skips to the next line, so no torn record is read.
class TailSource final : public text::ByteSource {
 public:
  // Skipping starts only for a nonzero start; offset 0 is already a line start.
  TailSource(const platform::RegularFile& file, std::uint64_t start) : file_(file), at_(start), skipping_(start > 0) {}
  std::optional<std::size_t> read(char* buf, std::size_t size) override {
    for (;;) {
      const auto left = file_.size() > at_ ? file_.size() - at_ : 0;
      if (left == 0 || size == 0) return 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
      const auto got = file_.read_at(buf, want, at_);
      if (!got) return std::nullopt;
      if (*got == 0) return 0;
      at_ += *got;
      if (!skipping_) return *got;
      // While skipping, bytes up to and including the first LF are dropped and the rest moved to
      // the buffer's front: a chunk "xyz\nab" returns 2 bytes, "ab".
      const auto* feed = std::find(buf, buf + *got, '\n');
      // No LF in this chunk: all of it belongs to the torn line, so read on.
      if (feed == buf + *got) continue;
      skipping_ = false;
      const auto kept = static_cast<std::size_t>(buf + *got - (feed + 1));
      std::copy(static_cast<const char*>(feed + 1), static_cast<const char*>(buf + *got), buf);
      // An LF at the very end of the chunk leaves nothing kept, so the loop reads the next chunk
      // rather than returning 0, which would read as the end.
      if (kept > 0) return kept;
    }
  }

 private:
  const platform::RegularFile& file_;
  std::uint64_t at_;
  bool skipping_;
};

// Not found gives "missing"; a readable status of another type (FIFO, directory, device) gives
// "not a regular file"; anything else, a status error included, gives "unreadable".
std::string refusal_of(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return "missing";
  if (!ec && status.type() != std::filesystem::file_type::regular) return "not a regular file";
  return "unreadable";
}

}  // namespace

json& TurnWindow::latest_entries() {
  // Records before the first input of what was read belong to a turn whose input lies further back.
  if (turns_.empty()) turns_.push_back(json{{"input", ""}, {"entries", json::array()}});
  return turns_.back()["entries"];
}

void TurnWindow::add_record(std::string_view record) {
  // Parsed with exceptions off, so malformed JSON becomes a discarded value, which is not an
  // object and is ignored.
  const json value = json::parse(record, nullptr, false);
  if (!value.is_object()) return;
  const std::string* role = string_at(value, "role");
  if (role == nullptr) return;
  if (*role == "input") {
    const std::string* text = string_at(value, "text");
    turns_.push_back(json{{"input", text != nullptr ? *text : std::string()}, {"entries", json::array()}});
    while (turns_.size() > max_turns_) turns_.pop_front();
  } else if (*role == "agent" || *role == "api_error") {
    const std::string* text = string_at(value, "text");
    json agent{{"text", text != nullptr ? *text : std::string()}};
    if (*role == "api_error") agent["api_error"] = true;
    latest_entries().push_back(json{{"Agent", std::move(agent)}});
  } else if (*role == "tool") {
    // A missing or non-object "tool" still counts as a call, recorded as {}.
    const auto tool = value.find("tool");
    json call = tool != value.end() && tool->is_object() ? *tool : json::object();
    json& entries = latest_entries();
    // Tool records in a row join one ToolSprint; an Agent entry between them starts a new sprint.
    if (!entries.empty() && entries.back().contains("ToolSprint")) {
      entries.back()["ToolSprint"]["tools"].push_back(std::move(call));
    } else {
      entries.push_back(json{{"ToolSprint", {{"tools", json::array({std::move(call)})}}}});
    }
  }
}

std::string TurnWindow::document() const {
  json turns = json::array();
  for (const auto& turn : turns_) turns.push_back(turn);
  // Invalid UTF-8 in the texts is replaced instead of making dump throw.
  return json{{"turns", std::move(turns)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string document_from_text(std::string_view transcript, std::size_t max_turns) {
  TurnWindow window(max_turns);
  WindowSink sink(window);
  text::StringSource source(transcript);
  (void)digest::extract(source, sink, text::DEFAULT_READ_CHUNK, digest::ApiErrorText::Apart);
  return window.document();
}

tl::expected<std::string, DocumentRefused> document_from_file(const std::string& path, std::size_t tail_bytes,
                                                              std::size_t max_turns) {
  const auto file = platform::RegularFile::open(path);
  if (!file) return tl::unexpected(DocumentRefused{refusal_of(path)});
  // A 10 MiB file with 8 MiB tail_bytes starts at 2 MiB; a file no bigger than tail_bytes is read
  // from 0.
  const std::uint64_t start = file->size() > tail_bytes ? file->size() - tail_bytes : 0;
  TailSource source(*file, start);
  TurnWindow window(max_turns);
  WindowSink sink(window);
  const auto result = digest::extract(source, sink, text::DEFAULT_READ_CHUNK, digest::ApiErrorText::Apart);
  // A failed extract refuses the whole document with its message, unlike document_from_text.
  if (!result) return tl::unexpected(DocumentRefused{result.error().message});
  return window.document();
}

}  // namespace ckiv::watch
