#pragma once
// Reading a transcript as a stream: regular files only, opened without ever
// blocking (a FIFO or a device named as a transcript would otherwise hang the
// reader), read in chunks so memory is bounded by the longest line kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/files.h"

namespace ckiv::transcript {

// Where transcript bytes come from. read() answers the bytes read (0 at the
// end) or absent on a read error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::optional<std::size_t> read(char* buf, std::size_t size) = 0;
};

// A transcript file opened for reading.
class TranscriptFile final : public ByteSource {
 public:
  // The file, or a message saying why it was refused: it is missing or
  // unreadable, or it is not a regular file (a FIFO, a device, a directory).
  static std::variant<TranscriptFile, std::string> open(const std::string& path);

  std::optional<std::size_t> read(char* buf, std::size_t size) override;

 private:
  explicit TranscriptFile(platform::RegularFile file) : file_(std::move(file)) {}
  platform::RegularFile file_;
  std::uint64_t offset_ = 0;
};

// A source over bytes in memory, for tests and callers that hold the text.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  std::optional<std::size_t> read(char* buf, std::size_t size) override;

 private:
  std::string_view text_;
};

// Lines no longer than this are handed out whole; a longer one is skipped
// without being held, so one runaway line cannot take the memory.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t DEFAULT_READ_CHUNK = std::size_t{1} << 20;

// Splits a source into lines: a line feed ends a line and a carriage return
// just before it is dropped; a last line without a line feed counts too.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Error };

  explicit LineReader(ByteSource& source, std::size_t max_line = MAX_LINE_BYTES, std::size_t chunk = DEFAULT_READ_CHUNK)
      : source_(source), max_line_(max_line), chunk_(chunk) {}

  // Line: `line` holds the next line, valid until the next call. TooLong: a
  // line over the limit was passed over. End: no more bytes. Error: a read failed.
  Status next(std::string_view& line);

 private:
  // Reads more bytes after what is buffered; false at the end or on an error.
  bool fill();

  ByteSource& source_;
  std::size_t max_line_;
  std::size_t chunk_;
  std::string buf_;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // end of the buffered bytes
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace ckiv::transcript
