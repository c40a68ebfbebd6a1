#pragma once
// Digest extraction: a Claude Code transcript in, input/agent/tool records
// out, in one forward pass. Beyond the current line only a held prompt stub
// and the frames gathered for it are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "text/line_reader.h"

namespace ckiv::digest {

// Where records go. write() and flush() answer false on failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
};

struct ExtractCounts {
  std::uint64_t entries = 0;           // lines that parsed as JSON
  std::uint64_t typed_user_turns = 0;  // user turns with typed text
  std::uint64_t input_records = 0;     // input records written
  bool operator==(const ExtractCounts&) const = default;
};

struct ExtractError {
  std::string message;
};

// A typed prompt stub, held until the frames the hook delivered for it are seen.
struct PendingInput {
  std::string text;
  std::vector<std::string> frames;
  std::optional<std::string> ts;
};

// The text of Claude Code's own API-error turns (the limit banner among
// them): agent records, as the digest writes them, or records of role
// "api_error" for a reader that must tell the CLI's words from the agent's.
enum class ApiErrorText { Agent, Apart };

// `read_chunk` is how much is read at a time; a caller with small inputs
// (a fuzz target) passes less than the default, which suits whole files.
tl::expected<ExtractCounts, ExtractError> extract(text::ByteSource& input, ByteSink& out,
                                                  std::size_t read_chunk = text::DEFAULT_READ_CHUNK,
                                                  ApiErrorText api_errors = ApiErrorText::Agent);

// Writes the held stub as one input record (its frames joined by blank lines
// when it gathered any) and clears it; answers 1 when it wrote, 0 when nothing was held.
tl::expected<std::uint64_t, ExtractError> flush_pending_input(ByteSink& out, std::optional<PendingInput>& hold);

}  // namespace ckiv::digest
