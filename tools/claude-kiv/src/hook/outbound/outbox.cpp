/*
 * Turns a tag-scan dispatch plan into an outbox, stores it as versioned JSON, and reads back the
 * short progress record kept beside it. plan_outbox fixes the step order and the body list.
 * encode_outbox and decode_outbox round-trip that record; decoding accepts only a whole outbox
 * whose step body indices all fall inside its bodies. progress_of checks a
 * "nonce:unanswered:outcomes" record against a decoded outbox, and tally_of sorts the targets of
 * the finished steps by their outcome letters.
 */
#include "hook/outbound/outbox.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "hook/outbound/json_fields.h"

namespace ckiv::hook {

namespace {

using fields::bool_at;
using fields::string_at;
using fields::unsigned_at;
using nlohmann::json;

// These are the "kind" values written into an outbox; kind_name and kind_of must stay inverse, or
// a stored outbox would fail to decode on the next scan.
constexpr std::string_view STEP_SEND = "send";
constexpr std::string_view STEP_REFUSE = "refuse";
constexpr std::string_view STEP_COMMUNE = "commune";

std::string_view kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Send: return STEP_SEND;
    case StepKind::Refuse: return STEP_REFUSE;
    case StepKind::Commune: return STEP_COMMUNE;
  }
  // Reached only for a value outside the enumerators.
  return STEP_SEND;
}

std::optional<StepKind> kind_of(std::string_view name) {
  if (name == STEP_SEND) return StepKind::Send;
  if (name == STEP_REFUSE) return StepKind::Refuse;
  if (name == STEP_COMMUNE) return StepKind::Commune;
  return std::nullopt;
}

// A Commune step carries no target and a Refuse step carries no body, matching what encode_outbox
// writes. `body_count` bounds the index: with 2 bodies, a body of 2 rejects the step. An empty
// target is also rejected.
std::optional<OutboxStep> decode_step(const json& item, std::size_t body_count) {
  if (!item.is_object()) return std::nullopt;
  const auto* kind_text = string_at(item, "kind");
  const auto kind = kind_text ? kind_of(*kind_text) : std::nullopt;
  if (!kind) return std::nullopt;
  OutboxStep step{*kind, {}, 0};
  if (*kind != StepKind::Commune) {
    const auto* target = string_at(item, "target");
    if (target == nullptr || target->empty()) return std::nullopt;
    step.target = *target;
  }
  if (*kind != StepKind::Refuse) {
    const auto body = unsigned_at(item, "body");
    if (!body || *body >= body_count) return std::nullopt;
    step.body = static_cast<std::size_t>(*body);
  }
  return step;
}

bool is_outcome(char c) {
  return c == OUTCOME_DELIVERED || c == OUTCOME_QUEUED || c == OUTCOME_NOT_DELIVERED || c == OUTCOME_COMMUNE;
}

}  // namespace

bool is_unsafe_target(std::string_view target) { return target.starts_with('-'); }

// The body index is taken before the section's targets are walked, and the body is stored only if
// some target actually sends. For example, targets {endpoint_id, "-x"} set self_target, add a
// Refuse step and store no body, so the next section's body takes the same index. `reports` is
// true even when every target was the endpoint itself or refused.
Outbox plan_outbox(std::string_view endpoint_id, const tag_scan::DispatchPlan& plan) {
  Outbox box;
  box.endpoint_id = endpoint_id;
  box.reports = !plan.sends.empty();
  for (const auto& section : plan.sends) {
    const std::size_t body = box.bodies.size();
    bool used = false;
    for (const auto& target : section.targets) {
      if (target == endpoint_id) {
        box.self_target = true;
      } else if (is_unsafe_target(target)) {
        box.steps.push_back({StepKind::Refuse, target, 0});
      } else {
        box.steps.push_back({StepKind::Send, target, body});
        used = true;
      }
    }
    if (used) box.bodies.push_back(section.body);
  }
  for (const auto& commune : plan.communes) {
    // Each commune gets its own body, appended after every send body.
    box.steps.push_back({StepKind::Commune, {}, box.bodies.size()});
    box.bodies.push_back(commune);
  }
  return box;
}

std::string encode_outbox(const Outbox& box) {
  json steps = json::array();
  for (const auto& step : box.steps) {
    json item{{"kind", kind_name(step.kind)}};
    if (step.kind != StepKind::Commune) item["target"] = step.target;
    if (step.kind != StepKind::Refuse) item["body"] = step.body;
    steps.push_back(std::move(item));
  }
  const json doc{{"v", 1},
                 {"endpoint_id", box.endpoint_id},
                 {"session_id", box.session_id},
                 {"nonce", box.nonce},
                 {"transcript", box.transcript},
                 {"cursor", box.cursor},
                 {"first_run", box.first_run},
                 {"self_target", box.self_target},
                 {"reports", box.reports},
                 {"bodies", box.bodies},
                 {"steps", std::move(steps)}};
  return fields::dump(doc);
}

std::optional<Outbox> decode_outbox(std::string_view text) {
  // With exceptions off, bad text parses to a discarded value, which is not an object, so it reads
  // as absent. Only version 1 is accepted.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || unsigned_at(doc, "v") != 1u) return std::nullopt;
  Outbox box;
  const auto* id = string_at(doc, "endpoint_id");
  const auto* session = string_at(doc, "session_id");
  const auto* nonce = string_at(doc, "nonce");
  const auto* transcript = string_at(doc, "transcript");
  const auto cursor = unsigned_at(doc, "cursor");
  const auto first_run = bool_at(doc, "first_run");
  const auto self_target = bool_at(doc, "self_target");
  const auto reports = bool_at(doc, "reports");
  const auto bodies = doc.find("bodies");
  const auto steps = doc.find("steps");
  // Every field must be present with its type and the nonce must be non-empty; one bad field
  // rejects the whole outbox rather than part of it.
  if (id == nullptr || session == nullptr || nonce == nullptr || nonce->empty() || transcript == nullptr || !cursor ||
      !first_run || !self_target || !reports || bodies == doc.end() || !bodies->is_array() || steps == doc.end() ||
      !steps->is_array()) {
    return std::nullopt;
  }
  box.endpoint_id = *id;
  box.session_id = *session;
  box.nonce = *nonce;
  box.transcript = *transcript;
  box.cursor = *cursor;
  box.first_run = *first_run;
  box.self_target = *self_target;
  box.reports = *reports;
  // Bodies are read before steps so that decode_step can bound each step's body index by their
  // count.
  for (const auto& body : *bodies) {
    if (!body.is_string()) return std::nullopt;
    box.bodies.push_back(body.get<std::string>());
  }
  for (const auto& item : *steps) {
    auto step = decode_step(item, box.bodies.size());
    if (!step) return std::nullopt;
    box.steps.push_back(std::move(*step));
  }
  return box;
}

// For example, nonce "n7", 1 unanswered try and outcomes "DQ" give "n7:1:DQ".
std::string encode_progress(const OutboxProgress& progress) {
  return progress.nonce + ":" + std::to_string(progress.unanswered) + ":" + progress.outcomes;
}

OutboxProgress progress_of(const Outbox& box, const std::optional<std::string>& record) {
  OutboxProgress none{box.nonce, 0, {}};
  if (!record) return none;
  const std::string_view text(*record);
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  // A record with fewer than two colons, or one whose nonce differs, belongs to no step of this
  // outbox.
  if (second == std::string_view::npos || text.substr(0, first) != box.nonce) return none;
  const auto count = text.substr(first + 1, second - first - 1);
  unsigned unanswered = 0;
  // from_chars rejects an empty count or a sign, and the end check rejects trailing text such as
  // "2x".
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), unanswered);
  if (error != std::errc() || end != count.data() + count.size()) return none;
  const auto outcomes = text.substr(second + 1);
  // More letters than steps means the record cannot describe this outbox.
  if (outcomes.size() > box.steps.size()) return none;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool commune = box.steps[i].kind == StepKind::Commune;
    // A step must have 'C' exactly when it is a Commune step: with steps Send, Commune, "DC"
    // passes and "CD" reads as none done.
    if (!is_outcome(outcomes[i]) || commune != (outcomes[i] == OUTCOME_COMMUNE)) return none;
  }
  // The outcomes may be shorter than the steps; they cover the finished prefix in step order.
  return {box.nonce, unanswered, std::string(outcomes)};
}

SendTally tally_of(const Outbox& box, std::string_view outcomes) {
  SendTally tally;
  tally.self_target = box.self_target;
  // Stops at whichever runs out first, outcomes or steps; a 'C' or any other letter adds no
  // target.
  for (std::size_t i = 0; i < outcomes.size() && i < box.steps.size(); ++i) {
    const auto& target = box.steps[i].target;
    switch (outcomes[i]) {
      case OUTCOME_DELIVERED: tally.delivered.push_back(target); break;
      case OUTCOME_QUEUED: tally.queued.push_back(target); break;
      case OUTCOME_NOT_DELIVERED: tally.no_perch.push_back(target); break;
      default: break;
    }
  }
  return tally;
}

}  // namespace ckiv::hook
