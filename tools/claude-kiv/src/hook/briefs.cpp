/*
 * Builds the start-of-session brief texts. perch_brief and noperch_brief fetch text pieces from
 * the host by key through get_string and hand them to assemble_perch or assemble_noperch, which
 * wrap them in one tagged block. resume_brief asks the core for an endpoint's resume text, and
 * append_resume attaches it on a new line. has_peers decides from a peer listing whether any row
 * follows its header.
 */
#include "hook/briefs.h"

#include "core/core_cmd.h"
#include "core/send.h"
#include "hook/core_calls.h"
#include "text/unicode.h"

namespace ckiv::hook {
namespace {

// Appends "\n\n" + piece, dropping an empty piece together with its separator.
void join_optional(std::string& text, const std::string& piece) {
  if (piece.empty()) return;
  text += "\n\n";
  text += piece;
}

std::string substitute_id(std::string_view text, std::string_view id) {
  constexpr std::string_view PLACEHOLDER = "{id}";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Each search runs over the input text from just past the previous placeholder, so an id that
  // itself contains "{id}" is never substituted again.
  for (auto at = text.find(PLACEHOLDER); at != std::string_view::npos; at = text.find(PLACEHOLDER, from)) {
    out.append(text, from, at - from);
    out += id;
    from = at + PLACEHOLDER.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string perch_brief(HookHost& host, std::string_view endpoint_id, Hosting hosting) {
  std::string messaging = get_string(host, "briefs.messaging-perch");
  join_optional(messaging, get_string(host, "briefs.live-ops"));
  // Only a kiv-hosted session is asked about work discipline at all.
  if (hosting == Hosting::KivHosted) join_optional(messaging, get_string(host, "briefs.work-discipline"));
  const std::string identity = get_string(host, "briefs.identity");
  const std::string endpoint_list = get_string(host, "briefs.endpoint-list");
  // Only the identity text gets the id substituted; the messaging and endpoint-list texts pass
  // through verbatim.
  return assemble_perch(endpoint_id, identity, messaging, endpoint_list);
}

std::string assemble_perch(std::string_view endpoint_id, std::string_view identity, std::string_view messaging,
                           std::string_view endpoint_list) {
  std::string out = "<kivc-active-perch id=\"";
  out += endpoint_id;
  out += "\">\n";
  out += substitute_id(identity, endpoint_id);
  out += "\n\n";
  out += messaging;
  out += "\n\n";
  out += endpoint_list;
  out += "\n</kivc-active-perch>";
  return out;
}

std::string noperch_brief(HookHost& host) {
  const std::string messaging = get_string(host, "briefs.messaging-no-perch");
  const std::string endpoint_list = get_string(host, "briefs.endpoint-list");
  return assemble_noperch(messaging, endpoint_list);
}

std::string assemble_noperch(std::string_view messaging, std::string_view endpoint_list) {
  std::string out = "<kivc-reach>\n";
  out += messaging;
  out += "\n\n";
  out += endpoint_list;
  out += "\n</kivc-reach>";
  return out;
}

std::string resume_brief(HookHost& host, std::string_view endpoint_id, std::string_view session_id) {
  if (endpoint_id.empty()) return {};
  Args args = core::adapter_api({"psyche-download", endpoint_id});
  if (!session_id.empty()) args.insert(args.end(), {"--session-id", std::string(session_id)});
  // An empty endpoint id or a failed core call yields "", so the brief goes out with no resume.
  return run_core(host, args).value_or("");
}

std::string append_resume(std::string_view brief, std::string_view resume) {
  std::string out(brief);
  // An empty resume leaves the brief unchanged, with no trailing newline added.
  if (resume.empty()) return out;
  out += '\n';
  out += resume;
  return out;
}

bool has_peers(std::string_view peer_listing) {
  // A header line plus at least one subnet row.
  int rows = 0;
  std::size_t from = 0;
  // The `<=` lets the loop visit the last segment after the final newline, and an empty listing
  // once; e.g. "hdr\nrow" has two non-blank lines and answers true, while "hdr\n\n" has one and
  // answers false.
  while (from <= peer_listing.size()) {
    auto end = peer_listing.find('\n', from);
    if (end == std::string_view::npos) end = peer_listing.size();
    const auto line = peer_listing.substr(from, end - from);
    // Blank lines are skipped without counting, so the second non-blank line returns true at once.
    if (!text::is_blank(line) && ++rows > 1) return true;
    from = end + 1;
  }
  return false;
}

}  // namespace ckiv::hook
