#pragma once
// Digest records: one compact JSON object per line, keys sorted.
//   {"role":"input","text":"…","ts":"…"}
//   {"role":"agent","text":"…","ts":"…"}
//   {"role":"tool","tool":{"arg":"…","name":"…"},"ts":"…"}
// "ts" is left out when the source record has no non-empty timestamp.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "transcript/json_scan.h"

namespace ckiv::digest {

nlohmann::json digest_record(std::string_view role, const std::optional<std::string>& text,
                             const std::optional<nlohmann::json>& tool, const std::optional<std::string>& ts);

// The same bytes as digest_record(...).dump() plus a line feed, appended to
// `out` without building a document: the extraction's hot path.
void append_text_record(std::string& out, std::string_view role, std::string_view text,
                        const std::optional<std::string>& ts);
void append_tool_record(std::string& out, std::string_view name, std::string_view arg,
                        const std::optional<std::string>& ts);

// A string's text, a number's JSON text, "true" or "false"; absent otherwise.
std::optional<std::string> scalar_text(transcript::JsonView value);

// The headline argument of a tool call's input.
std::string tool_arg(const std::optional<transcript::JsonView>& input);

// The context a hook attachment added: its non-blank "content" (a string, or
// a list of strings joined by line feeds), else its trimmed "stdout" (the
// additionalContext of an envelope, or the raw text).
std::optional<std::string> hook_output_text(transcript::JsonView attachment);

}  // namespace ckiv::digest
