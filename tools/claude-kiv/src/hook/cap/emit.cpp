// The capped answers of UserPromptSubmit (plain text) and the tool events (envelope).
#include "hook/cap/cap.h"
#include "hook/diag.h"
#include "hook/payload.h"

namespace ckiv::hook {

namespace {

void log_spill_failure(HookHost& host, const std::string& path, std::size_t len) {
  diag(host, "SPILL WRITE FAILED (" + path + ") — " + std::to_string(len) +
                 " bytes had no file to land in; inlining what fits instead");
}

// Writes the whole text to the spill file and emits the pointer, or, when the
// file cannot be written, as much of the text as fits. False only then.
bool spill_and_point(HookHost& host, std::string_view text, const std::string& path, CapForm form) {
  const std::size_t cap = host.context_cap();
  if (host.write_file(path, std::string(text))) {
    host.emit(fit_overflow_pointer(host.prior_spills(path), cap, text.size(), path, form));
    return true;
  }
  log_spill_failure(host, path, text.size());
  host.emit(fit_unwritable_notice(text, path, cap, form));
  return false;
}

}  // namespace

bool emit_capped(HookHost& host, std::string_view text, const std::string& spill_path) {
  const Cap verdict = cap_decide(text, host.context_cap());
  if (std::holds_alternative<CapEmpty>(verdict)) return true;
  if (const auto* inline_text = std::get_if<CapInline>(&verdict)) {
    host.emit(inline_text->text);
    return true;
  }
  return spill_and_point(host, text, spill_path, CapForm::Plain);
}

bool emit_capped_tool(HookHost& host, CapForm form, std::string_view context, const std::string& spill_path) {
  if (context.empty()) return true;
  // Escaping can push a context that is under the cap over it: the envelope
  // is what gets measured, the raw context is what gets spilled.
  std::string envelope = enveloped(form, context);
  if (envelope.size() <= host.context_cap()) {
    host.emit(envelope);
    return true;
  }
  return spill_and_point(host, context, spill_path, form);
}

bool emit_capped_pretool(HookHost& host, std::string_view context, const std::string& spill_path) {
  return emit_capped_tool(host, CapForm::PreTool, context, spill_path);
}

}  // namespace ckiv::hook
