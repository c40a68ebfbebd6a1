/*
 * Adapts a `platform::RegularFile` to `text::ByteSource` by reading sequentially from a running
 * offset. `open` turns each failed step of the platform open into a readable message that names
 * the path.
 */
#include "transcript/source.h"

#include <cstring>

namespace ckiv::transcript {

tl::expected<TranscriptFile, std::string> TranscriptFile::open(const std::string& path) {
  auto file = platform::RegularFile::open(path);
  if (file) return TranscriptFile(std::move(*file));
  const auto& failure = file.error();
  // Open and stat failures carry an errno; a kind failure falls through to a message naming what
  // the file is.
  switch (failure.step) {
    case platform::OpenFailure::Step::open:
      return tl::unexpected(std::string("cannot open ") + path + ": " + std::strerror(failure.err));
    case platform::OpenFailure::Step::stat:
      return tl::unexpected(std::string("cannot read ") + path + ": " + std::strerror(failure.err));
    case platform::OpenFailure::Step::kind: break;
  }
  return tl::unexpected(path + " is " + std::string(failure.kind_name()) + ", not a regular transcript file");
}

std::optional<std::size_t> TranscriptFile::read(char* buf, std::size_t size) {
  // Reads by position at offset_; a failed read passes through as absent and leaves the offset
  // unchanged.
  const auto got = file_.read_at(buf, size, offset_);
  if (!got) return std::nullopt;
  // The offset advances by the bytes actually read, so a short read resumes at the right place.
  offset_ += *got;
  return *got;
}

}  // namespace ckiv::transcript
