#pragma once
// Reading back a hook answer that must be one `hookSpecificOutput` envelope.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ckiv::testing {

// The additionalContext of `out`, which must be exactly one line of valid
// JSON ending in a line feed, the envelope of `event`; any miss is a test
// failure and reads as "".
inline std::string envelope_context(std::string_view out, std::string_view event) {
  EXPECT_TRUE(out.ends_with('\n')) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line in all: " << out;
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("hookSpecificOutput")) {
    ADD_FAILURE() << "not one " << event << " envelope: " << out;
    return {};
  }
  const auto& specific = json["hookSpecificOutput"];
  EXPECT_EQ(specific.value("hookEventName", ""), event);
  const auto context = specific.find("additionalContext");
  if (context == specific.end() || !context->is_string()) {
    ADD_FAILURE() << "no additionalContext text: " << out;
    return {};
  }
  return context->get<std::string>();
}

}  // namespace ckiv::testing
