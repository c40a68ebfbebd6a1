/*
 * Turns a transcript into digest records in one pass. extract reads lines through a LineReader,
 * and an Extraction sends each parsed record by type to its user, assistant or attachment handler,
 * which appends records to batch_. The batch goes to the sink once it reaches 64 KiB, and again at
 * the end or on a read error. A typed prompt stub is held in hold_ instead of being written.
 * Frames from delivery-hook attachments that follow are added to it, and the next releasing user
 * turn, assistant turn or the end writes it as one input record.
 */
#include "digest/extract.h"

#include "core/stub.h"
#include "digest/records.h"
#include "digest/text.h"
#include "transcript/records.h"
#include "transcript/source.h"

namespace ckiv::digest {

namespace {

using transcript::JsonView;

// spill writes only once batch_ holds at least 65536 bytes, so the sink gets a few large writes
// rather than one per record.
constexpr std::size_t OUT_BATCH = std::size_t{64} * 1024;

const tl::unexpected<ExtractError> WRITE_ERROR{ExtractError{"cannot write the digest records"}};

// A stub stands for what the hook delivered after it: its frames when there
// are any, else the stub itself.
std::string held_text(PendingInput& hold) {
  // With no frames the stub's own text is moved out, leaving hold.text moved-from; both callers
  // reset the hold right afterwards. Example: frames "A" and "B" give "A\n\nB".
  if (hold.frames.empty()) return std::move(hold.text);
  std::string text;
  for (std::size_t i = 0; i < hold.frames.size(); ++i) {
    if (i != 0) text.append("\n\n");
    text.append(hold.frames[i]);
  }
  return text;
}

// One extraction's state: the counters, the held stub and the output batch.
class Extraction {
 public:
  Extraction(ByteSink& sink, ApiErrorText api_errors) : sink_(sink), api_errors_(api_errors) {}

  bool line(std::string_view text);
  bool finish();
  // Hands over the records found so far.
  bool drain() {
    // The batch is written only when non-empty, but flush runs each time; the answer is false if
    // either step failed, and the batch is cleared either way.
    const bool ok = batch_.empty() || sink_.write(batch_);
    batch_.clear();
    return sink_.flush() && ok;
  }
  const ExtractCounts& counts() const { return counts_; }

 private:
  bool user(const transcript::RecordHead& head, const transcript::Message& message);
  bool assistant(const transcript::RecordHead& head, const transcript::Message& message);
  bool attachment(const transcript::RecordHead& head);
  bool input(std::string_view text, const std::optional<std::string>& ts);
  bool flush_hold();
  bool spill() {
    // Below the threshold nothing is written; after a write the batch is cleared even when the
    // write failed.
    if (batch_.size() < OUT_BATCH) return true;
    const bool ok = sink_.write(batch_);
    batch_.clear();
    return ok;
  }

  ByteSink& sink_;
  ApiErrorText api_errors_;
  ExtractCounts counts_;
  // Set only by user() when a typed prompt is a stub; flush_hold writes and clears it.
  std::optional<PendingInput> hold_;
  std::string batch_;
};

bool Extraction::line(std::string_view text) {
  const auto record = transcript::parse_record(text);
  // A line that is not a record is skipped and not counted, so entries counts parsed lines only.
  if (!record) return true;
  ++counts_.entries;
  const auto head = transcript::read_head(*record);
  // Attachments are handled before the message check because they are read without one; a record
  // whose type and message role disagree is skipped.
  if (head.type == "attachment") return attachment(head);
  if (!head.message) return true;
  const auto message = transcript::read_message(*head.message);
  if (head.type == "user" && message.role == "user") return user(head, message);
  if (head.type == "assistant" && message.role == "assistant") return assistant(head, message);
  return true;
}

// Each input record written by an Extraction goes through here, which keeps input_records equal to
// the input records written.
bool Extraction::input(std::string_view text, const std::optional<std::string>& ts) {
  append_text_record(batch_, "input", text, ts);
  ++counts_.input_records;
  return spill();
}

bool Extraction::flush_hold() {
  if (!hold_) return true;
  // Text and timestamp are taken out before the reset, because reset destroys the PendingInput
  // they live in.
  const std::string text = held_text(*hold_);
  const auto ts = std::move(hold_->ts);
  hold_.reset();
  return input(text, ts);
}

bool Extraction::user(const transcript::RecordHead& head, const transcript::Message& message) {
  // Claude Code's own turns (meta notes, peer pokes, the compaction summary)
  // were typed by nobody: they are no input and leave a held stub in place.
  if (head.is_meta || head.is_compact_summary) return true;
  if (message.content && message.content->is_string()) {
    const auto text = message.content->string();
    // Injected text returns before flush_hold, so it writes nothing, leaves a held stub waiting
    // and is not counted as a typed turn.
    if (is_injected_text(*text)) return true;
    if (!flush_hold()) return false;
    // An empty string still releases the held stub but is not counted as typed.
    if (text->empty()) return true;
    ++counts_.typed_user_turns;
    auto classified = classify_user_text(*text);
    // A turn that classifies to nothing still counts as typed but writes no record.
    if (!classified) return true;
    // A stub is held, not written, so frames a hook delivers after it take its place in the
    // record.
    if (core::is_stub(*classified)) {
      hold_ = PendingInput{std::move(*classified), {}, head.timestamp};
      return true;
    }
    return input(*classified, head.timestamp);
  }
  // Any other content, an array of blocks or none, releases the held stub first.
  if (!flush_hold()) return false;
  if (!message.content || !message.content->is_array()) return true;
  bool ok = true;
  message.content->for_each_element([&](JsonView item) {
    // Only text blocks matter; each one that is not injected counts as a typed turn even with its
    // text missing, and a stub here is written as plain input, never held.
    if (!ok || item.string_at("type") != "text") return;
    const auto text = item.get("text");
    const auto body = text ? text->string() : std::nullopt;
    if (body && is_injected_text(*body)) return;
    ++counts_.typed_user_turns;
    if (!body) return;
    if (auto classified = classify_user_text(*body)) ok = input(*classified, head.timestamp);
  });
  return ok;
}

bool Extraction::assistant(const transcript::RecordHead& head, const transcript::Message& message) {
  // An assistant turn ends the wait for hook frames: the held stub is written before the agent's
  // records.
  if (!flush_hold()) return false;
  if (!message.content || !message.content->is_array()) return true;
  // API-error turns get role "api_error" only under ApiErrorText::Apart; otherwise their text
  // reads as agent text.
  const std::string_view text_role = head.is_api_error && api_errors_ == ApiErrorText::Apart ? "api_error" : "agent";
  bool ok = true;
  message.content->for_each_element([&](JsonView item) {
    if (!ok || !item.is_object()) return;
    std::optional<std::string> type;
    std::optional<JsonView> text, name, tool_input;
    // One pass over the block's members, so member order does not matter; a repeated key keeps its
    // last value.
    item.for_each_member([&](std::string_view key, JsonView value) {
      if (transcript::key_equals(key, "type")) {
        type = value.string();
      } else if (transcript::key_equals(key, "text")) {
        text = value;
      } else if (transcript::key_equals(key, "name")) {
        name = value;
      } else if (transcript::key_equals(key, "input")) {
        tool_input = value;
      }
    });
    if (type == "text") {
      const auto body = text ? text->string() : std::nullopt;
      // A missing or empty text writes nothing.
      if (body && !body->empty()) append_text_record(batch_, text_role, *body, head.timestamp);
    } else if (type == "tool_use") {
      const std::string tool_name = name ? name->string().value_or("") : "";
      // A tool_use without a string name still writes a record, with an empty name.
      append_tool_record(batch_, tool_name, tool_arg(tool_input), head.timestamp);
    }
    // spill runs after each block, so a long turn cannot grow the batch far past the threshold.
    ok = spill();
  });
  return ok;
}

bool Extraction::attachment(const transcript::RecordHead& head) {
  std::vector<std::string_view> frames;
  std::optional<std::string> context;
  if (head.attachment) {
    const auto hook = transcript::read_hook_attachment(*head.attachment);
    // Only a successful delivery hook contributes frames; other attachments are counted as entries
    // and write nothing.
    if (hook.type == "hook_success" && hook.hook_name && is_delivery_hook(*hook.hook_name)) {
      context = hook_output_text(*head.attachment);
      if (context) frames = delivery_frames(*context);
    }
  }
  // Frames join a held stub in text order; with nothing held, each frame becomes its own input
  // record.
  for (const auto frame : frames) {
    if (hold_) {
      hold_->frames.emplace_back(frame);
    } else if (!input(frame, head.timestamp)) {
      return false;
    }
  }
  return true;
}

// The held stub is written before the final drain, so a stub on the transcript's last turn still
// reaches the sink.
bool Extraction::finish() { return flush_hold() && drain(); }

}  // namespace

tl::expected<ExtractCounts, ExtractError> extract(text::ByteSource& input, ByteSink& out, std::size_t read_chunk,
                                                  ApiErrorText api_errors) {
  Extraction extraction(out, api_errors);
  // Lines longer than MAX_LINE_BYTES come back as TooLong and are skipped below.
  text::LineReader reader(input, transcript::MAX_LINE_BYTES, text::LineEnd::CrLf, read_chunk);
  for (;;) {
    const auto got = reader.next();
    switch (got.kind) {
      case text::LineReader::Kind::Line:
        if (!extraction.line(got.line)) return WRITE_ERROR;
        break;
      case text::LineReader::Kind::TooLong: break;  // undecodable like any other line that is not a record
      case text::LineReader::Kind::Error:
        // What was found so far still reaches the sink.
        extraction.drain();
        return tl::unexpected(ExtractError{"read error in the transcript"});
      case text::LineReader::Kind::End:
        // Counts are returned only when the held stub and the batch both reached the sink.
        if (!extraction.finish()) return WRITE_ERROR;
        return extraction.counts();
    }
  }
}

// Writes straight to the sink, with no flush and no counters; the caller learns from the answer
// how many records went out.
tl::expected<std::uint64_t, ExtractError> flush_pending_input(ByteSink& out, std::optional<PendingInput>& hold) {
  if (!hold) return std::uint64_t{0};
  std::string record;
  append_text_record(record, "input", held_text(*hold), hold->ts);
  hold.reset();
  if (!out.write(record)) return WRITE_ERROR;
  return std::uint64_t{1};
}

}  // namespace ckiv::digest
