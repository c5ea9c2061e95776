/*
 * Feeds the same output to ShortText and ControllerOutput cut into different pieces, and expects
 * the same result whatever the cuts. WantText states the rule on the whole output. TextOf must
 * match it for a table of cases, for pieces of every size from one to five bytes, and for random
 * outputs cut at random places.
 */
#include "orvelagent/output.h"

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace orvelagent {
namespace {

// The rule as stated on the whole output.
std::string WantText(std::string_view all) {
  const std::string_view t = utf8::TrimSpace(all);
  // The limit counts bytes after trimming: exactly 2000 are kept, and 2001 give an empty text.
  return t.size() <= kMaxMessageBytes ? std::string(t) : "";
}

std::string TextOf(std::string_view all, const std::vector<size_t>& cuts) {
  ShortText text;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut < at || cut > all.size()) continue;
    text.Add(all.substr(at, cut - at));
    at = cut;
  }
  // The tail after the last cut. With a cut at the very end it is empty, which Add ignores.
  text.Add(all.substr(at));
  text.Finish();
  return std::string(text.text());
}

// Joined by appending: g++ 12 warns falsely about "a" + std::string.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(ShortTextTest, TrimsAndKeepsOnlyShortTexts) {
  const std::string k2000(2000, 'x');
  const std::string ideographic = "\xe3\x80\x80";  // U+3000
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\n\v\f\r" + ideographic + "\xc2\x85\xc2\xa0", ""},
      {"trimmed both ways", "\n  disk full \xe2\x80\xa8\n", "disk full"},
      {"inner white space kept", "a \n b", "a \n b"},
      {"2000 bytes", "  " + k2000 + "\n", k2000},
      {"2001 bytes", k2000 + "y", ""},
      {"white space inside makes it too long", Cat({"a", std::string(1999, ' '), "b"}), ""},
      {"white space inside just fits", Cat({"a", std::string(1998, ' '), "b"}),
       Cat({"a", std::string(1998, ' '), "b"})},
      {"multi-byte white space inside counts its bytes",
       Cat({"a", std::string(1996, ' '), ideographic, "b"}), ""},
      {"an invalid byte stops the trim", "\xff disk full \xe2\x80", "\xff disk full \xe2\x80"},
      {"a cut line separator is not white space", " \xe2\x80", "\xe2\x80"},
      {"megabytes of white space around a short text",
       std::string(3 << 20, ' ') + "short" + std::string(3 << 20, '\n'), "short"},
      {"and a second text after them", "short" + std::string(1 << 20, ' ') + "more", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WantText(c.in), c.want);  // the table itself follows the rule
    EXPECT_EQ(TextOf(c.in, {}), c.want);
    // Cut into pieces of every small size, so that each multi-byte
    // character is split every way.
    for (size_t step = 1; step <= 5 && c.in.size() < 10000; ++step) {
      std::vector<size_t> cuts;
      // Cuts at each multiple of step below the size: 7 bytes at step 3 are cut at 3 and 6, giving
      // pieces of 3, 3 and 1 bytes.
      for (size_t at = step; at < c.in.size(); at += step) cuts.push_back(at);
      EXPECT_EQ(TextOf(c.in, cuts), c.want) << "pieces of " << step;
    }
  }
}

// Random outputs around the length limit, from pieces that hold every kind
// of white space, text, and broken sequences, cut at random places.
TEST(ShortTextTest, AgreesWithTheRuleOnRandomOutputs) {
  std::mt19937 rng(4711);
  const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> spaces = {
      " ", "\n", "\t", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80\x8a"};
  // Besides whole characters, these hold a lone continuation byte, 0xff, a lead byte alone, and a
  // three-byte sequence cut after two bytes. A broken one can join the next piece into a whole
  // character.
  const std::vector<std::string> texts = {"a",    "<",    "\xe2\x82\xac",     "\xe2\x80",    "\x80",
                                          "\xff", "\xc2", "\xf0\x9f\x98\x80", "\xe2\x80\x8b"};
  int kept = 0;
  for (int iter = 0; iter < 600; ++iter) {
    std::string in;
    const auto add = [&](const std::vector<std::string>& from, size_t bytes) {
      const size_t until = in.size() + bytes;
      while (in.size() < until) in += from[pick(from.size())];
    };
    add(spaces, pick(3) == 0 ? pick(4000) : pick(8));
    const size_t words = 1 + pick(4);
    for (size_t w = 0; w < words; ++w) {
      // A third of the words get 1900 / words plus up to 199 bytes, so a long text lands on either
      // side of the 2000-byte limit.
      add(texts, pick(3) == 0 ? 1900 / words + pick(200) : pick(20));
      // Gaps between words count toward the limit, and one of up to 2499 bytes can push a short
      // text past it.
      if (w + 1 < words) add(spaces, pick(4) == 0 ? pick(2500) : pick(3));
    }
    add(spaces, pick(3) == 0 ? pick(4000) : pick(8));
    std::vector<size_t> cuts;
    // Starts at 0 to 8 and steps 1 to 5 or 1 to 700 bytes at random. A cut at 0 hands Add an empty
    // first piece.
    for (size_t at = pick(9); at < in.size(); at += 1 + pick(pick(2) ? 5 : 700)) {
      cuts.push_back(at);
    }
    const std::string want = WantText(in);
    ASSERT_EQ(TextOf(in, cuts), want) << "iteration " << iter;
    kept += !want.empty();
  }
  // Both outcomes came up often.
  EXPECT_GT(kept, 100);
  EXPECT_LT(kept, 500);
}

TEST(ControllerOutputTest, DecidesValueAndMessageInOnePass) {
  struct Case {
    const char* name;
    std::string in;
    bool single;
    std::string value;
    std::string message;
  } cases[] = {
      {"indented object", "{\n  \"a\": [1, 2]\n}\n", true, "{\"a\":[1,2]}",
       "{\n  \"a\": [1, 2]\n}"},
      {"escapes are left to the writer", " \"<&>\" ", true, "\"<&>\"", "\"<&>\""},
      {"empty", "", false, "", ""},
      {"text", "disk full\n", false, "", "disk full"},
      {"json then a log line", "{\"a\":1}\nwarning\n", false, "", "{\"a\":1}\nwarning"},
      {"vertical tab is not json white space", "\v{}", false, "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every split point, both ends included, so either piece may be empty.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      ControllerOutput out;
      out.Add(std::string_view(c.in).substr(0, cut));
      out.Add(std::string_view(c.in).substr(cut));
      out.Finish();
      EXPECT_EQ(out.single_value(), c.single) << "cut at " << cut;
      EXPECT_EQ(out.message(), c.message) << "cut at " << cut;
      // Checked last, since TakeValue moves the value out.
      EXPECT_EQ(out.TakeValue(), c.value) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace orvelagent
