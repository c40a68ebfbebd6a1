// The text services that read what the core and the terminal hand the
// adapter: core replies, EVENT frames, prompt stubs, JSON nesting, shell
// values and the transcript's session-limit check.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/frames.h"
#include "core/identity.h"
#include "core/send.h"
#include "core/state_paths.h"
#include "core/stub.h"
#include "hook/env_export.h"
#include "text/json_depth.h"
#include "text/json_escape.h"
#include "transcript/session_limit_tail.h"

namespace {

void fail(const char* what, const std::string& detail) {
  std::cerr << "invariant broken: " << what << "\n" << detail << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  (void)ckiv::core::whoami_self_id(text);
  (void)ckiv::core::send_outcome(text);
  (void)ckiv::core::is_stub(text);
  (void)ckiv::text::json_depth_within(text, 64);
  (void)ckiv::transcript::ends_in_session_limit_banner(text);
  (void)ckiv::core::frame_attr(text, "json");

  const std::string rendered = ckiv::core::render_frames(text);
  (void)ckiv::core::unescape_entities(rendered);

  // A value written to the environment file is one line whatever it holds.
  const std::string line = ckiv::hook::export_line("RUK_SESSION_ID", text);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
    fail("an export line spans lines", line);
  }
  // A state id never leaves its folder.
  const std::string id = ckiv::core::sanitize_state_id(text);
  if (id.find('/') != std::string::npos) fail("a state id holds a separator", id);
  // Escaped text is a JSON string body.
  const std::string escaped = ckiv::text::json_escape(text);
  for (unsigned char c : escaped) {
    if (c < 0x20) fail("a control character survived escaping", escaped);
  }
  return 0;
}
