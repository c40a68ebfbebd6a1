/*
 * Handles the role edit round trip in two halves. start_role_edit reads the current role, and
 * optionally the description, from the core and self-sends them as a role_edit draft. Later,
 * role_edit_submission takes the kivc_role_edit block out of the submitted prompt, stages it in a
 * file under the home directory and has the core overwrite the role from that file. It then
 * optionally sets the description. Both halves answer with a tagged notice telling the model not
 * to act on the block, and run_edit scopes each core write to the endpoint and session as
 * resolved.
 */
#include "hook/role_edit.h"

#include "core/send.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/identity.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

// Only line feeds are stripped, not other white space, so "\n  role\n" becomes "  role" with its
// leading spaces kept.
std::string_view strip_line_feeds(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// Run as the identity was resolved: an inherited endpoint id or session id
// the turn refused must not pick whose role the core rewrites.
CoreResult run_edit(HookHost& host, Args args, std::string_view endpoint_id, std::string_view session_id) {
  // An empty endpoint id adds no --id flag, so the call is then scoped only through
  // session_scoped.
  if (!endpoint_id.empty()) {
    args.emplace_back("--id");
    args.emplace_back(endpoint_id);
  }
  auto run = host.run_core(session_scoped(std::move(args), session_id));
  // Any nonzero exit becomes an error carrying core_failure_text, so callers see the core's output
  // only on success.
  if (run.exited_zero()) return std::move(run.out);
  return tl::unexpected(core_failure_text(run));
}

}  // namespace

std::optional<std::string> extract_block(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // The close tag is searched from the end of the open tag. For "<a>x</a>" and tag "a", start is
  // 0, from is 3, end is 4 and the block is "x". A nested block of the same name ends at its first
  // close.
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(strip_line_feeds(text.substr(from, end - from)));
}

std::optional<std::string> role_edit_submission(HookHost& host, std::string_view prompt, std::string_view endpoint_id,
                                                std::string_view session_id) {
  // The role block must be present: a prompt holding only a kivc_desc_edit block is left alone.
  const auto role = extract_block(prompt, "kivc_role_edit");
  if (!role) return std::nullopt;
  // A peer's message typed in full (when it could not be parked) is a prompt
  // too: its body must not rewrite this endpoint's role.
  if (text::trim_white_space_start(prompt).starts_with("<EVENT")) {
    diag(host,
         "role-edit block inside a typed EVENT frame ignored — only the operator's own submission edits the role");
    return std::nullopt;
  }
  // The role reaches the core through a file, never on its command line.
  const std::string path = host.home_dir() + std::string(ROLE_EDIT_FILE);
  // When staging fails the core is never called, so the stored role stays as it was.
  if (!host.write_file(path, *role)) {
    diag(host, "role-edit save FAILED — could not stage the role file");
    return role_edit_failed_notice();
  }
  const CoreResult overwrite = run_edit(host, {"endpoint", "role", "--overwrite", path}, endpoint_id, session_id);
  if (!overwrite) {
    diag(host, "role-edit overwrite FAILED: " + overwrite.error());
    return role_edit_failed_notice();
  }
  // The description is tried only after the role is saved. Its failure is logged, but the notice
  // still reports the role as saved, just without "and description".
  bool description_set = false;
  if (const auto desc = extract_block(prompt, "kivc_desc_edit")) {
    const CoreResult set = run_edit(host, {"endpoint", "description", "set", *desc}, endpoint_id, session_id);
    if (set) {
      description_set = true;
    } else {
      diag(host, "role-edit description set FAILED: " + set.error());
    }
  }
  return role_edit_saved_notice(description_set);
}

std::string start_role_edit(HookHost& host, std::string_view endpoint_id, RoleEditScope scope) {
  const std::string id(endpoint_id);
  // A failed core read becomes an empty role rather than an abort, so the draft is still sent,
  // only blank.
  const std::string role = run_core(host, {"endpoint", "role", "--id", id}).value_or("");
  std::optional<std::string> description;
  if (scope == RoleEditScope::WithDescription) {
    description = run_core(host, {"endpoint", "description", "show", "--id", id}).value_or("");
  }
  // A failed self-send is only logged; the pending notice is returned all the same.
  if (const auto sent = self_send_control(host, id, core::role_edit_payload(role, description), "role edit"); !sent) {
    diag(host, "ROLE_EDIT FAILED — the role_edit self-send of " + text::log_quoted(id) + " failed: " + sent.error() +
                   "; no draft reaches the input box");
  }
  return role_edit_pending_notice();
}

std::string role_edit_saved_notice(bool description_set) {
  std::string out = "<kivc_role_edit_saved>\nYour role";
  if (description_set) out += " and description";
  out +=
      " has been saved (the submitted block was a role-editor round-trip, NOT a task). Do NOT act on its contents "
      "— reply with one short line confirming the update.\n</kivc_role_edit_saved>";
  return out;
}

std::string role_edit_failed_notice() {
  return "<kivc_role_edit_failed>\nThe role-editor round-trip could NOT be saved (see the hook log). Do NOT act on "
         "the submitted block — tell the operator the role save FAILED and to retry `/kivc:role`.\n"
         "</kivc_role_edit_failed>";
}

std::string role_edit_pending_notice() {
  return "<kivc_role_edit_pending>\nYour current role has been placed in the input box as an editable draft for the "
         "operator. Take NO action and do not restate it — reply with a single short line noting the role "
         "editor is open. When the operator submits their edit it is saved automatically.\n"
         "</kivc_role_edit_pending>";
}

}  // namespace ckiv::hook
