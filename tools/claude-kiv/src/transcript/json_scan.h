#pragma once
// Fast JSON for transcript lines. A transcript runs to hundreds of megabytes
// and most of its bytes sit in records nobody reads (request snapshots, tool
// results), so a line is validated once without building anything, and only
// the few members a reader asks for are looked up and decoded, in place.
//
// Acceptance matches nlohmann::json::parse: RFC 8259 with UTF-8 checked in
// strings, surrogate pairs checked in \u escapes, finite numbers only, a
// leading byte-order mark allowed. One bound of our own: nesting deeper than
// MAX_JSON_DEPTH is refused, so no line can make a reader build an unbounded tree.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ckiv::transcript {

inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Where the first JSON value of `text` lies, leading JSON whitespace skipped;
// what follows it is not looked at. Absent when no valid value starts there.
struct ValueSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<ValueSpan> scan_json_value(std::string_view text);

// The whole text is one JSON value with only JSON whitespace around it.
bool is_json_text(std::string_view text);

// A read-only view of one validated JSON value (no surrounding whitespace).
// Only build it over text that scan_json_value accepted.
class JsonView {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonView() = default;
  explicit JsonView(std::string_view value) : text_(value) {}

  std::string_view raw() const { return text_; }
  Kind kind() const;
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  bool is_array() const { return !text_.empty() && text_.front() == '['; }
  bool is_string() const { return !text_.empty() && text_.front() == '"'; }

  // A member of an object; a key given twice reads as its last value, as in
  // a parsed document. Absent for a missing key or when this is no object.
  std::optional<JsonView> get(std::string_view key) const;

  // The decoded text of a string value.
  std::optional<std::string> string() const;
  // The decoded text when this is a string member of an object.
  std::optional<std::string> string_at(std::string_view key) const;
  // True only for the JSON value true.
  bool is_true() const { return text_ == "true"; }
  std::optional<bool> boolean() const;

  // Visits array elements, or object members as (raw key body, value), in text order.
  template <class Visit>
  void for_each_element(Visit visit) const;
  template <class Visit>
  void for_each_member(Visit visit) const;

  // A parsed copy, for the rare reader that needs a whole value.
  nlohmann::json to_json() const;

 private:
  std::string_view text_;
};

// Helpers of the view; exposed for its templates.
namespace detail {
std::size_t skip_ws(std::string_view text, std::size_t at);
// End of the value that starts at `at` in validated text.
std::size_t skip_value(std::string_view text, std::size_t at);
}  // namespace detail

// The decoded text of a string body (between its quotes, escapes intact).
std::string decode_string_body(std::string_view body);
// Whether a raw key body decodes to exactly `key`.
bool key_equals(std::string_view raw_key, std::string_view key);

template <class Visit>
void JsonView::for_each_element(Visit visit) const {
  if (!is_array()) return;
  std::size_t at = detail::skip_ws(text_, 1);
  if (text_[at] == ']') return;
  for (;;) {
    const std::size_t end = detail::skip_value(text_, at);
    visit(JsonView(text_.substr(at, end - at)));
    at = detail::skip_ws(text_, end);
    if (text_[at] != ',') return;
    at = detail::skip_ws(text_, at + 1);
  }
}

template <class Visit>
void JsonView::for_each_member(Visit visit) const {
  if (!is_object()) return;
  std::size_t at = detail::skip_ws(text_, 1);
  if (text_[at] == '}') return;
  for (;;) {
    const std::size_t key_end = detail::skip_value(text_, at);
    const std::string_view key = text_.substr(at + 1, key_end - at - 2);
    at = detail::skip_ws(text_, detail::skip_ws(text_, key_end) + 1);  // past the colon
    const std::size_t end = detail::skip_value(text_, at);
    visit(key, JsonView(text_.substr(at, end - at)));
    at = detail::skip_ws(text_, end);
    if (text_[at] != ',') return;
    at = detail::skip_ws(text_, at + 1);
  }
}

}  // namespace ckiv::transcript
