#pragma once
// The outbox of the end-of-turn scan: what one scan will send (and write to
// the commune file), kept under the state root before the first send, so a
// hook killed at any moment leaves the rest to the next scan instead of
// losing it. The cursor moves only once every step is done.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tag_scan/plan.h"

namespace ckiv::hook {

// Where the targets of one scan ended up, in send order, repeats kept.
struct SendTally {
  std::vector<std::string> delivered;
  std::vector<std::string> queued;
  std::vector<std::string> no_perch;
  bool self_target = false;
};

enum class StepKind { Send, Refuse, Commune };

// One effect of the plan: a send of body `body` to `target`, a target
// refused before it reaches the core, or a commune text (`body`) written.
struct OutboxStep {
  StepKind kind = StepKind::Send;
  std::string target;
  std::size_t body = 0;
  bool operator==(const OutboxStep&) const = default;
};

struct Outbox {
  std::string endpoint_id;
  std::string session_id;    // the wake a commune arms belongs to it
  std::string nonce;         // ties a progress record to this outbox and no other
  std::string transcript;    // the transcript whose mark the outbox moves
  std::uint64_t cursor = 0;  // where to
  bool first_run = false;
  bool self_target = false;
  bool reports = false;  // the plan had sections: the scan answers a confirm
  std::vector<std::string> bodies;
  std::vector<OutboxStep> steps;
  bool operator==(const Outbox&) const = default;
};

// How much each of the scan's state files can hold: a larger one is damaged
// and read no further.
// A scan plans its sends in batches of about OUTBOX_BATCH_BYTES, or one longer
// run of lines (a line is read whole up to 64 MiB), so every outbox it writes
// reads back within the bound: a send it answered is never taken again.
inline constexpr std::size_t OUTBOX_BATCH_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t OUTBOX_MAX_BYTES = std::size_t{128} << 20;
inline constexpr std::size_t PROGRESS_MAX_BYTES = std::size_t{1} << 20;  // a letter per step
// How much of a damaged state file a log line quotes.
inline constexpr std::size_t DAMAGED_STATE_LOG_BYTES = 40;

// One letter per finished step, in step order.
inline constexpr char OUTCOME_DELIVERED = 'D';
inline constexpr char OUTCOME_QUEUED = 'Q';
inline constexpr char OUTCOME_NOT_DELIVERED = 'F';
inline constexpr char OUTCOME_COMMUNE = 'C';

// A send kiv never answered stays in the outbox for the next scan; after this
// many unanswered tries it is reported as not delivered, so one body the core
// always chokes on cannot hold back the endpoint's later messages for ever.
inline constexpr unsigned MAX_UNANSWERED_TRIES = 3;

struct OutboxProgress {
  std::string nonce;
  unsigned unanswered = 0;  // unanswered tries of the next step
  std::string outcomes;
  bool operator==(const OutboxProgress&) const = default;
};

// A target the core would read as an option is never handed to it.
bool is_unsafe_target(std::string_view target);

// The steps of a plan, in the order the scan performs them: every target of
// every section, then every commune. The self-target sends nothing.
Outbox plan_outbox(std::string_view endpoint_id, const tag_scan::DispatchPlan& plan);

std::string encode_outbox(const Outbox& box);
// Absent for anything that is not a whole, consistent outbox.
std::optional<Outbox> decode_outbox(std::string_view text);

// "<nonce>:<unanswered>:<outcomes>"
std::string encode_progress(const OutboxProgress& progress);
// The progress of `box`: none done when the record is absent, torn, or
// belongs to another outbox (a step done twice beats a step never done).
OutboxProgress progress_of(const Outbox& box, const std::optional<std::string>& record);

// Where the finished steps' targets ended up.
SendTally tally_of(const Outbox& box, std::string_view outcomes);

}  // namespace ckiv::hook
