#pragma once
// Reading a transcript from its end: whole lines, newest first, in chunks
// walked backward from the end of the file, until the visitor has its
// answer. A question about a transcript's end costs the few chunks that hold
// the answer, whatever the file's size, and memory near one chunk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transcript/source.h"  // MAX_LINE_BYTES: a longer line is passed over, never held

namespace ckiv::transcript {

// Bytes read per step backward.
inline constexpr std::size_t BACKWARD_CHUNK = std::size_t{64} << 10;

// Sees one line (no line feed; a carriage return before it dropped) and
// answers true when it has its answer and the walk should stop.
using LineVisitor = std::function<bool(std::string_view line)>;

// Where the bytes come from, read backward: a size and positioned reads.
struct PositionedSource {
  std::uint64_t size = 0;
  // Up to n bytes at offset into buf; fewer only at the end; absent on error.
  std::function<std::optional<std::size_t>(char* buf, std::size_t n, std::uint64_t offset)> read_at;
};

enum class WalkEnd {
  Stopped,     // the visitor answered true
  Exhausted,   // every line was visited
  ReadFailed,  // a read failed or the source shrank; the walk ended early
};

// Visits the lines of the source from the last to the first, exactly as
// text::scan::scan_lines_backwards does over the whole text (the empty text
// after a final line feed included), in reads of `chunk` bytes.
WalkEnd walk_lines_backward(const PositionedSource& source, const LineVisitor& visit,
                            std::size_t chunk = BACKWARD_CHUNK, std::size_t max_line = MAX_LINE_BYTES);

// The same over text in memory.
WalkEnd walk_text_lines_backward(std::string_view text, const LineVisitor& visit, std::size_t chunk = BACKWARD_CHUNK,
                                 std::size_t max_line = MAX_LINE_BYTES);

// The same over the regular file at `path`; absent when it cannot be opened
// or is not a regular file (a FIFO, a device or a directory is refused
// without blocking). `size`, when given, gets the size the walk started from.
std::optional<WalkEnd> walk_file_lines_backward(const std::string& path, const LineVisitor& visit,
                                                std::size_t chunk = BACKWARD_CHUNK, std::uint64_t* size = nullptr);

}  // namespace ckiv::transcript
