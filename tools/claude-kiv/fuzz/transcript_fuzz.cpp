// Transcript lines as Claude Code writes them, and as a torn or hostile file
// could hold them: the digest extraction, the end-of-turn tag scan and the
// watch's readers and its document.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "digest/extract.h"
#include "digest/text.h"
#include "interrupt_watch/watch.h"
#include "tag_scan/plan.h"
#include "tag_scan/sections.h"
#include "watch/document.h"

namespace {

void fail(const char* what, const std::string& detail) {
  std::cerr << "invariant broken: " << what << "\n" << detail << "\n";
  std::abort();
}

// Hands the input out in small reads so lines straddle buffer edges.
class Chunked final : public ckiv::text::ByteSource {
 public:
  explicit Chunked(std::string_view text) : text_(text) {}
  std::optional<std::size_t> read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, text_.size(), std::size_t{7} + text_.size() % 13});
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class Collect final : public ckiv::digest::ByteSink {
 public:
  bool write(std::string_view bytes) override {
    out.append(bytes);
    return true;
  }
  bool flush() override { return true; }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Chunked source(text);
  Collect sink;
  // A read chunk near the input's size: the default megabyte, allocated and
  // cleared for every input, would be most of the run's time.
  (void)ckiv::digest::extract(source, sink, 4096);
  // Every digest record is one JSON object on one line.
  std::size_t start = 0;
  while (start < sink.out.size()) {
    const std::size_t end = sink.out.find('\n', start);
    if (end == std::string::npos) fail("a digest record without its line feed", sink.out.substr(start));
    const auto record = nlohmann::json::parse(sink.out.begin() + static_cast<std::ptrdiff_t>(start),
                                              sink.out.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!record.is_object()) fail("a digest record is not a JSON object", sink.out.substr(start, end - start));
    start = end + 1;
  }

  const auto texts = ckiv::tag_scan::assistant_texts_from_jsonl(text);
  (void)ckiv::tag_scan::plan_dispatch(texts);
  for (const auto& section : ckiv::tag_scan::parse_tag_sections(text)) {
    (void)section;
  }
  (void)ckiv::tag_scan::commune_body(text);
  (void)ckiv::tag_scan::complete_line_prefix(text);
  (void)ckiv::digest::classify_user_text(text);
  (void)ckiv::digest::delivery_frames(text);
  (void)ckiv::interrupt_watch::parse_digest_view(text);
  // The watcher's own document always reads back as a view, once it holds a turn.
  const std::string document = ckiv::watch::document_from_text(text, 3);
  const auto parsed = nlohmann::json::parse(document, nullptr, false);
  const auto turns = parsed.is_object() ? parsed.find("turns") : parsed.end();
  if (turns == parsed.end() || !turns->is_array() || turns->size() > 3) {
    fail("the watch's document is not a window of turns", document);
  }
  if (!turns->empty() && !ckiv::interrupt_watch::parse_digest_view(document)) {
    fail("the watch's document gives no view", document);
  }
  (void)ckiv::interrupt_watch::reset_wall_minutes(text);
  (void)ckiv::interrupt_watch::parse_utc_offset(text);
  return 0;
}
