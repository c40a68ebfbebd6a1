/*
 * Checks read_dropped_line, which is given only the head and tail of a JSON line and must tell
 * from those edges whether the line was an event and, if so, who sent it.
 */
#include "translate/dropped_line.h"

#include <gtest/gtest.h>

namespace ckiv::translate {
namespace {

TEST(DroppedLine, TellsAnEventAndItsSenderFromTheEdges) {
  struct Case {
    std::string head, tail;
    bool is_event;
    std::optional<std::string> sender;
  };
  // A sender is expected only when a complete, closed from attribute lies in the head. The second
  // case shows that the type key may sit in the tail, with spaces around its colon.
  const Case cases[] = {
      {R"({"type":"event","envelope":"<EVENT type=\"msg\" from=\"peer-9\" id=\"m\">xxx)", "xxx</EVENT>\"}", true,
       "peer-9"},
      {R"({"envelope":"<EVENT type=\"msg\" from=\"a@n1\">xxx)", R"(xx</EVENT>","type" : "event"})", true, "a@n1"},
      {R"({"type":"input","text":"xxx)", "xxx\"}", false, std::nullopt},
      // Quoted inside a string, "type" is no key.
      {R"({"type":"input","text":"say \"type\":\"event\" xx)", "x\"}", false, std::nullopt},
      {R"({"type":"event","envelope":"plain text, no frame xx)", "x\"}", true, std::nullopt},
      {R"({"type":"event","envelope":"<EVENT type=\"msg\">no sender)", "x\"}", true, std::nullopt},
      {R"({"type":"event","envelope":"<EVENT type=\"msg\" from=\"cut-in-the-he)", "x\"}", true, std::nullopt},
      {"{\"type\":\"event\",\"envelope\":\"<EVENT from=\\\"bad\xff\\\">x", "x\"}", true, "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = read_dropped_line(c.head, c.tail);
    EXPECT_EQ(got.is_event, c.is_event) << c.head;
    // A byte that is not valid UTF-8 in the sender comes back replaced, not dropped.
    EXPECT_EQ(got.sender, c.sender) << c.head;
  }
}

}  // namespace
}  // namespace ckiv::translate
