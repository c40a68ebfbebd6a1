/*
 * Builds the small JSON control payloads the hook self-sends, classifies a core send reply by its
 * first word, and fetches adapter strings from the core. Payloads are assembled by hand: directive
 * opens an object whose first member maps the name to "v1", append_member adds escaped string
 * members, and each builder closes the brace.
 */
#include "hook/send.h"

#include "hook/payload.h"
#include "stub/unicode.h"

namespace ckiv::hook {

namespace {

// Only the value is escaped; the key goes in raw, so keys must be literal JSON-safe names.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  out += json_escape(value);
  out += '"';
}

std::string directive(std::string_view name) {
  std::string out = "{\"";
  out += name;
  out += "\":\"v1\"";
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::Sent: return out << "Sent";
    case SendOutcome::Queued: return out << "Queued";
    case SendOutcome::Deferred: return out << "Deferred";
    case SendOutcome::Failed: return out << "Failed";
  }
  // Reached only for a value outside the enumerators, which prints as Failed.
  return out << "Failed";
}

// Matching is by prefix after leading white space, so "SENT to x" is Sent, while anything
// unrecognised, including an empty reply, is Failed.
SendOutcome send_outcome(std::string_view reply) {
  const std::string_view word = stub::trim_white_space_start(reply);
  if (word.starts_with("SENT")) return SendOutcome::Sent;
  if (word.starts_with("QUEUED")) return SendOutcome::Queued;
  if (word.starts_with("DEFERRED")) return SendOutcome::Deferred;
  return SendOutcome::Failed;
}

bool send_landed(std::string_view reply) { return send_outcome(reply) != SendOutcome::Failed; }

std::string get_string(HookHost& host, std::string_view key) {
  // A failed core call gives the empty string, which callers here treat as no text.
  return host.run_core({"adapter", "get-string", "claude-kiv", std::string(key)}, std::nullopt, {}).value_or("");
}

std::string rename_payload(std::string_view name) {
  std::string out = directive("rename");
  append_member(out, "name", name);
  return out + '}';
}

std::string wake_fire_payload() { return directive("wake_fire") + '}'; }

std::string wake_arm_payload(std::string_view directive_text) {
  std::string out = directive("wake_arm");
  // An empty directive leaves the member out rather than sending an empty string.
  if (!directive_text.empty()) append_member(out, "directive", directive_text);
  return out + '}';
}

std::string role_edit_payload(std::string_view role, const std::optional<std::string>& description) {
  std::string out = directive("role_edit");
  append_member(out, "role", role);
  if (description) append_member(out, "desc", *description);
  return out + '}';
}

void self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                       std::string_view body) {
  const std::string id(endpoint_id);
  host.run_core({"send", "--from", id, id, "--json-payload", std::string(payload), "--force-native"},
                std::string(body), {});
}

}  // namespace ckiv::hook
