#include "text/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace ckiv::text {
namespace {

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string json;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"{}", 1, true},
      {"{\"a\":[1,{\"b\":2}]}", 3, true},
      {"{\"a\":[1,{\"b\":2}]}", 2, false},
      {"{\"a\":\"[[[[{{{{\"}", 1, true},             // brackets in a string
      {"{\"a\":\"x\\\"[[[[\"}", 1, true},            // an escaped quote does not end the string
      {"{\"a\":\"x\\\\\",\"b\":[[[1]]]}", 4, true},  // an escaped backslash does
      {"{\"a\":\"x\\\\\",\"b\":[[[1]]]}", 3, false},
      {"]]]]{}", 1, true},  // stray closers never drive the depth below zero
      {"{\"unterminated", 1, true},
      {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.json, c.limit), c.within) << c.json;
}

TEST(JsonDepth, AHundredMegabytesOfBracketsIsRefusedAtTheLimit) {
  const std::string brackets(100u << 20, '[');
  EXPECT_FALSE(json_depth_within(brackets, 64));
  EXPECT_TRUE(json_depth_within(std::string(64, '[') + std::string(64, ']'), 64));
}

}  // namespace
}  // namespace ckiv::text
