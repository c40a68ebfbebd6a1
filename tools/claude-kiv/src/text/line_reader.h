#pragma once
// Splitting a byte source into lines, in chunks: memory is bounded by the
// longest line kept, lines are handed out as views into the buffer without a
// copy, and the source is read only when no whole line is buffered, so a
// writer that waits for an answer to its last line is never waited on.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ckiv::text {

// Where the bytes come from. read() answers the bytes read (0 at the end) or
// absent on a read error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::optional<std::size_t> read(char* buf, std::size_t size) = 0;
};

// Bytes in memory, for tests and callers that hold the text.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  std::optional<std::size_t> read(char* buf, std::size_t size) override;

 private:
  std::string_view text_;
};

// A stream that stays open between lines (a pipe whose writer waits for
// answers): a read waits for one byte at the most and takes only what has
// arrived. The stream's end and its errors both read as the end.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& in) : sb_(in.rdbuf()) {}
  std::optional<std::size_t> read(char* buf, std::size_t size) override;

 private:
  std::streambuf* sb_;
};

inline constexpr std::size_t DEFAULT_READ_CHUNK = std::size_t{1} << 20;

// What ends a line: a line feed; with CrLf a carriage return just before it
// (or ending the last line) is dropped too.
enum class LineEnd { Lf, CrLf };

// Lines no longer than the limit are handed out whole; a longer one is passed
// over without being held, and told by its length and its ends.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End, Error };
  struct Got {
    Kind kind = Kind::End;
    std::string_view line = {};  // Line only: the line without its end; valid until the next call
    std::uint64_t bytes = 0;     // the line's length before its line feed, counted even when too long
    bool unterminated = false;   // the input ended inside this line
    // TooLong only, valid until the next call: the line's first and last
    // bytes (at most EDGE each), enough to tell what was dropped.
    std::string_view head = {};
    std::string_view tail = {};
  };
  static constexpr std::size_t EDGE = 4096;

  LineReader(ByteSource& source, std::size_t max_line, LineEnd end = LineEnd::Lf,
             std::size_t chunk = DEFAULT_READ_CHUNK)
      : source_(source), max_line_(max_line), end_kind_(end), chunk_(chunk) {}

  // Line, TooLong, End (no more bytes) or Error (a read failed).
  Got next();

 private:
  // Reads more bytes after what is buffered; false at the end or on an error.
  bool fill();
  Got whole(std::string_view line, bool unterminated) const;
  // The last piece of a line over the limit, `dropped` bytes of it already passed over.
  Got too_long(std::string_view piece, std::uint64_t dropped, bool unterminated);
  // Passes over a buffered piece of a line over the limit, keeping its ends.
  void pass_over(std::string_view piece, std::uint64_t dropped);
  void keep_tail(std::string_view piece);

  ByteSource& source_;
  std::size_t max_line_;
  LineEnd end_kind_;
  std::size_t chunk_;
  // Left uninitialized: a page holds memory only once bytes are read into it.
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // end of the buffered bytes
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool at_end_ = false;
  bool failed_ = false;
  std::string head_;  // the ends of a line being passed over
  std::string tail_;
};

}  // namespace ckiv::text
