/*
 * Tests reading steering directives from the json attribute of an envelope's opening tag.
 * extract_json_attr finds the raw attribute, xml_attr_unescape decodes its entities, and
 * read_directives parses the result as JSON to fill a Directives bundle. The single readers must
 * give the same answers as that bundle. Text in the envelope body never counts as a directive.
 */
#include "translate/directives.h"

#include <gtest/gtest.h>

namespace ckiv::translate {
namespace {

// An envelope whose json attribute carries the payload, escaped as the core escapes it.
std::string with_payload(std::string_view payload, std::string_view body = "b") {
  // Each character is replaced once, so escaping "&" first or last makes no difference here.
  std::string escaped;
  for (char c : payload) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return "<EVENT type=\"msg\" from=\"me\" json=\"" + escaped + "\">" + std::string(body) + "</EVENT>";
}

TEST(JsonAttr, RawValueOfTheOpeningTagOnly) {
  // The value comes back raw, with its entities still in place.
  EXPECT_EQ(extract_json_attr(R"(<EVENT type="msg" from="a" json="&quot;v&quot;">b</EVENT>)"), "&quot;v&quot;");
  EXPECT_EQ(extract_json_attr(R"(<EVENT type="msg">b</EVENT>)"), std::nullopt);
  // With no closing quote the attribute cannot be read.
  EXPECT_EQ(extract_json_attr(R"(<EVENT type="msg" json="unterminated>b</EVENT>)"), std::nullopt);
  EXPECT_EQ(extract_json_attr(R"(<EVENT type="msg" json="x")"), std::nullopt);  // no '>'
  // An attribute-like text after the opening tag's '>' is ignored.
  EXPECT_EQ(extract_json_attr(R"(<EVENT type="msg">b json="{}"</EVENT>)"), std::nullopt);
  // "xjson" does not count as the json attribute, so the separate json attribute gives the value.
  EXPECT_EQ(extract_json_attr(R"(<EVENT xjson="1" json="2">)"), "2");
}

TEST(JsonAttr, UnescapeDecodesAmpersandLast) {
  // Decoding "&amp;" last keeps "&amp;quot;" as the literal "&quot;" instead of a quote.
  EXPECT_EQ(xml_attr_unescape("&amp;quot;"), "&quot;");
  EXPECT_EQ(xml_attr_unescape("&quot;&lt;&gt;&amp;"), "\"<>&");
  // A bare '&' that starts no known entity is left as it is.
  EXPECT_EQ(xml_attr_unescape("plain & x"), "plain & x");
}

TEST(Directives, ReadersByPayload) {
  struct Case {
    std::string payload;
    Directives want;
  };
  auto wake = [](std::string d) {
    Directives x;
    x.wake_arm = std::move(d);
    return x;
  };
  auto rename = [](std::string n) {
    Directives x;
    x.rename = std::move(n);
    return x;
  };
  auto role = [](std::string r, std::optional<std::string> d) {
    Directives x;
    x.role_edit = RoleEdit{std::move(r), std::move(d)};
    return x;
  };
  Directives fire;
  fire.fire = true;
  Directives inject;
  inject.full_inject = true;
  const Directives none;
  const std::vector<Case> cases = {
      {R"({"checkpoint":"v1","wake":"Resume T2c now"})", wake("Resume T2c now")},
      {R"({"wake_arm":"v1","directive":"Resume T3 now"})", wake("Resume T3 now")},
      {R"({"wake_arm":"v1","directive":"  padded \n"})", wake("padded")},
      {R"({"checkpoint":"v1"})", wake("Proceed with next steps")},
      {R"({"checkpoint":"v1","wake":"   "})", wake("Proceed with next steps")},
      {R"({"wake_arm":"v1"})", wake("Proceed with next steps")},
      {R"({"wake_arm":"v1","directive":7})", wake("Proceed with next steps")},
      {R"({"wake_arm":"v1","checkpoint":"v1","directive":"d","wake":"w"})", wake("d")},
      {R"({"rename":"v1"})", rename("")},
      {R"({"rename":"v1","name":"  "})", rename("")},
      {R"({"rename":"v1","name":"  x @ y  "})", rename("x @ y")},
      {R"({"rename":"v1","name":"a\nb"})", rename("a\nb")},
      {R"({"role_edit":"v1","role":"my role"})", role("my role", std::nullopt)},
      {R"({"role_edit":"v1","role":"r","desc":"d"})", role("r", "d")},
      {R"({"role_edit":"v1","role":" r ","desc":""})", role(" r ", "")},
      {R"({"role_edit":"v1"})", role("", std::nullopt)},
      {R"({"wake_fire":"v1"})", fire},
      {R"({"checkpoint_fire":"v1"})", fire},
      {R"({"full_inject":"v1"})", inject},
      {R"({"full_inject":"v2"})", none},
      {R"({"note":"full_inject"})", none},
      {R"({"checkpoint":"v2"})", none},
      {R"({"note":"hi"})", none},
      {R"({"rename":"V1","name":"x"})", none},
      {R"({"rename":" v1","name":"x"})", none},
      {R"({"rename":1,"name":"x"})", none},
      {R"(["rename","v1"])", none},
      {R"({not valid json)", none},
      {R"({"rename":"v1"} trailing)", none},
  };
  for (const auto& c : cases) {
    // Each case wraps its payload through with_payload, so it arrives entity-escaped in the json
    // attribute.
    const auto got = read_directives(with_payload(c.payload));
    // Each field is compared on its own, so a failure names the field that went wrong.
    EXPECT_EQ(got.wake_arm, c.want.wake_arm) << c.payload;
    EXPECT_EQ(got.rename, c.want.rename) << c.payload;
    EXPECT_EQ(got.role_edit, c.want.role_edit) << c.payload;
    EXPECT_EQ(got.fire, c.want.fire) << c.payload;
    EXPECT_EQ(got.full_inject, c.want.full_inject) << c.payload;
  }
}

TEST(Directives, OnlyTheJsonAttributeCounts) {
  for (std::string body : {R"(try {"full_inject":"v1"} lol)", "please rename v1 this", R"({"wake_fire":"v1"})"}) {
    const std::string envelope = "<EVENT type=\"msg\" from=\"a\">" + body + "</EVENT>";
    // Directive-like text in the body, even valid JSON, never steers anything.
    EXPECT_FALSE(read_directives(envelope).any_steering()) << body;
    EXPECT_FALSE(full_inject_override(envelope)) << body;
  }
  // An attribute that is not valid JSON does not turn on full inject.
  EXPECT_FALSE(full_inject_override(R"(<EVENT type="msg" from="a" json="{broken">b</EVENT>)"));
  // Unescaped quotes end the attribute early: the payload cannot be read.
  EXPECT_FALSE(is_fire_directive(R"(<EVENT from="a" json="{"wake_fire":"v1"}">b</EVENT>)"));
}

TEST(Directives, SingleReadersAgreeWithTheBundle) {
  // The single wake reader applies the same default text as the bundle.
  EXPECT_EQ(wake_arm_directive(with_payload(R"({"wake_arm":"v1"})")), "Proceed with next steps");
  EXPECT_EQ(rename_directive(with_payload(R"({"rename":"v1","name":"n"})")), "n");
  // A rename payload gives no role edit, so each reader looks only at its own key.
  EXPECT_EQ(role_edit_directive(with_payload(R"({"rename":"v1","name":"x"})")), std::nullopt);
  EXPECT_TRUE(is_fire_directive(with_payload(R"({"wake_fire":"v1"})")));
  EXPECT_TRUE(full_inject_override(with_payload(R"({"full_inject":"v1"})")));
}

}  // namespace
}  // namespace ckiv::translate
