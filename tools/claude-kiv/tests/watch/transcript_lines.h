/*
 * Builds single newline-terminated JSONL lines that tests concatenate into transcript files, each
 * one a JSON object serialized with nlohmann. Every helper yields one complete line, so any
 * sequence of calls forms a well-formed transcript.
 */
#pragma once
// Claude Code transcript lines for the watch's tests.

#include <string>

#include <nlohmann/json.hpp>

namespace ckiv::watch::testing {

// The content here is a bare string, whereas every other helper wraps its content in an array of
// typed blocks.
inline std::string user(const std::string& text) {
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
// A user turn whose content is a single text block carrying the fixed interruption marker.
inline std::string interrupted() {
  return nlohmann::json{{"type", "user"},
                        {"message",
                         {{"role", "user"},
                          {"content", {{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}}}}}}
             .dump() +
         "\n";
}
// An assistant turn with one text block holding the given text.
inline std::string agent(const std::string& text) {
  return nlohmann::json{{"type", "assistant"},
                        {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
             .dump() +
         "\n";
}
// An assistant turn with one tool_use block whose input has only a file_path, so tests can name
// which file a tool touched.
inline std::string tool(const std::string& name, const std::string& path) {
  return nlohmann::json{{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", {{{"type", "tool_use"}, {"name", name}, {"input", {{"file_path", path}}}}}}}}}
             .dump() +
         "\n";
}
// The synthetic limit turn of that kind, naming its reset as "7:50pm".
inline std::string banner(const std::string& reset = "7:50pm", const std::string& kind = "session") {
  // Flagged with isApiErrorMessage; the kind and reset are spliced into the text, so kind "weekly"
  // gives "You've hit your weekly limit".
  return nlohmann::json{{"type", "assistant"},
                        {"isApiErrorMessage", true},
                        {"message",
                         {{"role", "assistant"},
                          {"content",
                           {{{"type", "text"},
                             {"text", "You've hit your " + kind + " limit \xc2\xb7 resets " + reset +
                                          " (America/Los_Angeles)"}}}}}}}
             .dump() +
         "\n";
}

}  // namespace ckiv::watch::testing
