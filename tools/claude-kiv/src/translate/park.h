#pragma once
// The message park's writing side: which envelopes are parked behind a typed
// stub, and the writing of park files (core/park.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ckiv::translate {

// Sequence numbers of park file names; a number is used up by every attempt
// that gets as far as naming its file.
inline std::atomic<std::uint64_t> PARK_SEQ{0};

// The attribute's value in an opening tag's attribute text; a name matches
// only as a whole attribute name.
std::optional<std::string> tag_attr(std::string_view attrs, std::string_view name);

// The envelope's opening-tag `from`, when present.
std::optional<std::string> envelope_sender(std::string_view envelope);

// `<msg from="NAME"/>` when the envelope qualifies for parking.
std::optional<std::string> stub_for_envelope(std::string_view envelope);

// What a park write reaches beyond the envelope.
struct ParkWorld {
  std::function<std::optional<std::string>()> home;  // absent: no home directory
  std::function<std::uint64_t()> now_ms;             // since the epoch; 0 before it
  std::atomic<std::uint64_t>* seq = &PARK_SEQ;
};
ParkWorld production_park_world();

// Why a park write failed, for the driver's diagnostic.
struct ParkFailure {
  std::string why;
};

// Stores the envelope as a complete park file: created exclusively under a
// unique temporary name, then published without ever replacing a file, on
// the next sequence number when its name is taken. Success means the
// envelope is stored whole.
tl::expected<void, ParkFailure> park_envelope(const std::optional<std::string>& endpoint_id, std::string_view envelope,
                                              const ParkWorld& world);

}  // namespace ckiv::translate
