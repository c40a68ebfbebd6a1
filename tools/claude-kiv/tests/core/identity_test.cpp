/*
 * Tests whoami_self_id, which pulls the endpoint id out of a whoami reply. Anything else gives an
 * empty string, which reads as no perch. The cases cover both JSON reply shapes, plain-text
 * rosters, and oversized or deeply nested input.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ckiv::core {
namespace {

TEST(WhoamiSelfId, ReadsTheEndpointIdOfEveryReplyShape) {
  // A top-level string id is taken first, and self.id counts only when id is absent or null.
  // Non-string ids, a non-object self, arrays, bare strings, trailing text and invalid UTF-8 all
  // give empty. Whitespace around the reply is ignored, but the id value itself is never trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"self":{"id":"ball-b","status":"live_agent","ready":true,"alive":true},"subnets":[]})", "ball-b"},
      {R"({"self":null,"subnets":[{"name":"KIV_DEV"}]})", ""},
      {R"({"id":"cc-1","state":"live_agent","ready":true,"alive":true})", "cc-1"},
      {R"({"id":null})", ""},
      {R"({"id":null,"self":{"id":"from-self"}})", "from-self"},
      {R"({"id":"","self":{"id":"from-self"}})", ""},  // a string id wins, even empty
      {R"({"id":42,"self":{"id":7}})", ""},
      {R"({"subnets":[]})", ""},
      {R"({"self":"cc-1"})", ""},
      {R"([{"id":"cc-1"}])", ""},
      {R"("cc-1")", ""},
      {"  \n{\"id\":\" spaced \"}\r\n\t", " spaced "},  // value kept as sent
      {"", ""},
      {" \n ", ""},
      {"ERROR: daemon unreachable", ""},
      {R"({"id":"cc-1"} trailing)", ""},
      {"{\"id\":\"cc-\xff\"}", ""},  // invalid UTF-8
  };
  for (const auto& [reply, id] : cases) EXPECT_EQ(whoami_self_id(reply), id) << reply;
}

TEST(WhoamiSelfId, HumanRosterIsNeverAnId) {
  // Text laid out like a roster or a SELF line is not read at all; only JSON counts.
  EXPECT_EQ(whoami_self_id("SUBNET KIV_DEV\n  ENDPOINTS 3\n  node-a  live_agent  ready=true\n"), "")
      << "a grouped roster header must resolve to no-perch";
  EXPECT_EQ(whoami_self_id("SELF: cc-1  live_agent  ready=true alive=true\nSUBNET KIV_DEV\n"), "")
      << "human SELF line is not the contract";
}

TEST(WhoamiSelfId, HostileRepliesReadAsNoPerch) {
  // A million unbalanced brackets must fail without exhausting the stack.
  EXPECT_EQ(whoami_self_id(std::string(100000, '[')), "");
  EXPECT_EQ(whoami_self_id(std::string(1000000, '{')), "");
  // Balanced and therefore valid: must parse and be freed without recursing.
  EXPECT_EQ(whoami_self_id(std::string(1000000, '[') + std::string(1000000, ']')), "");
  const std::string nested_self =
      R"({"self":{"id":"deep","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  // The deep array sits beside self.id, so the id is still found.
  EXPECT_EQ(whoami_self_id(nested_self), "deep");
  // 8 << 20 is 8 MiB. The whole id comes back, so no length cap applies to the value.
  const std::string huge_id(8 << 20, 'a');
  EXPECT_EQ(whoami_self_id(R"({"id":")" + huge_id + "\"}"), huge_id);
  // The explicit length 12 keeps the NUL in the string; a raw control byte inside a JSON string
  // makes the reply invalid.
  EXPECT_EQ(whoami_self_id(std::string("{\"id\":\"a\0b\"}", 12)), "");  // raw NUL inside a string
}

}  // namespace
}  // namespace ckiv::core
