#pragma once
// Reading a transcript as a stream: regular files only, opened without ever
// blocking (a FIFO or a device named as a transcript would otherwise hang the
// reader), read in chunks by text::LineReader so memory is bounded by the
// longest line kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/files.h"
#include "text/line_reader.h"

namespace ckiv::transcript {

// A transcript file opened for reading.
class TranscriptFile final : public text::ByteSource {
 public:
  // The file, or a message saying why it was refused: it is missing or
  // unreadable, or it is not a regular file (a FIFO, a device, a directory).
  static tl::expected<TranscriptFile, std::string> open(const std::string& path);

  std::optional<std::size_t> read(char* buf, std::size_t size) override;

 private:
  explicit TranscriptFile(platform::RegularFile file) : file_(std::move(file)) {}
  platform::RegularFile file_;
  std::uint64_t offset_ = 0;
};

// Lines no longer than this are handed out whole; a longer one is skipped
// without being held, so one runaway line cannot take the memory.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

}  // namespace ckiv::transcript
