#pragma once
// Field reads of the scan's state records: a missing field or one of another
// type reads as absent, never as a throw.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ckiv::hook::fields {

inline const std::string* string_at(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

inline std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

inline std::optional<bool> bool_at(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Paths and bodies are outside text: a stray bad byte must not throw.
inline std::string dump(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ckiv::hook::fields
