#include "base/json.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvelagent::json {
namespace {

std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonTest, IsSingleValue) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      // Every kind of value, with the four white space bytes around it.
      {"{}", true},
      {"[]", true},
      {" \t\r\n{\"a\":[1,true,false,null,\"x\",{}]} \t\r\n", true},
      {"\"text\"", true},
      {"0", true},
      {"-0", true},
      {"12", true},
      {"-1.25e+10", true},
      {"1E5", true},
      {"1e-0", true},
      {"0.5", true},
      {"true", true},
      {"null", true},
      // Numbers outside the grammar.
      {"01", false},
      {"-01", false},
      {"[-00]", false},
      {"[0,-0.0]", true},
      {"-", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"-a", false},
      // Literals, whole and nothing else.
      {"nul", false},
      {"nulll", false},
      {"True", false},
      // Nothing, two values, or something after the value.
      {"", false},
      {" \n", false},
      {"{}{}", false},
      {"1 2", false},
      {"{} x", false},
      {"\"a\" \"b\"", false},
      {"null,", false},
      // Only space, tab, CR and LF count as white space; a byte-order mark
      // is not white space either.
      {"\v{}", false},
      {"{}\f", false},
      {"\xc2\xa0{}", false},
      {"\xef\xbb\xbf{}", false},
      {std::string("{}\0", 3), false},
      // Structure.
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"{\"a\":1]", false},
      {"[1}", false},
      {"]", false},
      {"[", false},
      {"{\"a\":{\"b\":[", false},
      // Strings: raw control bytes are refused, DEL and bytes from 0x80 up
      // are taken as they are, valid UTF-8 or not.
      {"\"a\tb\"", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"\x7f\"", true},
      {"\"\xff\xfe\xc0\xaf\xed\xa0\x80\"", true},
      {"{\"\xff\":\"\x80\"}", true},
      {"\"abc", false},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", true},
      {"\"\\ud800\"", true},  // an unpaired surrogate is still well-formed
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\U0041\"", false},
      {"\"\\", false},
      // Nesting: 10000 levels are allowed, 10001 are not.
      {Nested(10000), true},
      {Nested(10001), false},
      {Nested(9999, "{\"a\":1}"), true},
      {Nested(10000, "{}"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSingleValue(c.in), c.want) << "input: " << c.in.substr(0, 80);
  }
}

TEST(JsonTest, IsSingleValueLongInputs) {
  // Long runs exercise the word-at-a-time paths, and the special byte must
  // be found wherever it sits in a word.
  for (size_t pos = 0; pos < 40; ++pos) {
    std::string s(40, 'a');
    s[pos] = '\x01';
    EXPECT_FALSE(IsSingleValue("\"" + s + "\"")) << pos;
    s[pos] = '"';
    EXPECT_FALSE(IsSingleValue("\"" + s + "\"")) << pos;
    s[pos] = '\\';
    EXPECT_FALSE(IsSingleValue("\"" + s + "\"")) << pos;
    s[pos] = '\xe2';
    EXPECT_TRUE(IsSingleValue("\"" + s + "\"")) << pos;
    std::string digits(40, '7');
    digits[pos] = 'x';
    EXPECT_FALSE(IsSingleValue(digits)) << pos;
    std::string spaced = std::string(pos, ' ') + "1" + std::string(40 - pos, ' ');
    EXPECT_TRUE(IsSingleValue(spaced)) << pos;
  }
}

TEST(JsonTest, AppendCompact) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\n  \"a\": 1,\n  \"b\": [ true, null ]\n}\n", "{\"a\":1,\"b\":[true,null]}"},
      {" \t\r\n\"x\" ", "\"x\""},
      {" 12 ", "12"},
      // White space inside strings stays.
      {"[ \"a b\\t\" ]", "[\"a b\\t\"]"},
      // Written forms, existing escapes and duplicate keys stay as written.
      {"{\"n\": 1.50E+02, \"n\": -0}", "{\"n\":1.50E+02,\"n\":-0}"},
      {"\"\\u003c\\/\\ud800\"", "\"\\u003c\\/\\ud800\""},
      // HTML-significant characters and the JavaScript line separators are
      // escaped, in keys too.
      {"{\"<k>\": \"a&b\"}", "{\"\\u003ck\\u003e\":\"a\\u0026b\"}"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u2028\\u2029\""},
      // Other UTF-8, valid or not, goes through byte for byte, including
      // other sequences that start with 0xE2.
      {"\"\xe2\x82\xac \xe2\x80\xa7 \xe2\x80 \xff\xc0\xaf\"",
       "\"\xe2\x82\xac \xe2\x80\xa7 \xe2\x80 \xff\xc0\xaf\""},
      {"\"\xe2\"", "\"\xe2\""},
      {"[\"\xe2\x80\"]", "[\"\xe2\x80\"]"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendCompact(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << "input: " << c.in;
  }
}

TEST(JsonTest, AppendCompactFindsEscapesAnywhere) {
  // Wherever the character sits relative to the end of the input, each of
  // the word-at-a-time paths must stop at it.
  const std::vector<std::pair<std::string, std::string>> specials = {{"<", "\\u003c"},
                                                                     {">", "\\u003e"},
                                                                     {"&", "\\u0026"},
                                                                     {"\xe2\x80\xa8", "\\u2028"},
                                                                     {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& [raw, escaped] : specials) {
    for (size_t pos = 0; pos <= 40; ++pos) {
      const std::string a(pos, 'a');
      const std::string b(40 - pos, 'b');
      std::string out;
      AppendCompact(out, "\"" + a + raw + b + "\"");
      EXPECT_EQ(out, "\"" + a + escaped + b + "\"") << escaped << " at " << pos;
    }
  }
}

TEST(JsonTest, AppendCompactLarge) {
  // Enough escapes to outgrow the room sized from the input, and enough
  // white space to exercise the long copies.
  std::string in = "[";
  std::string want = "[";
  for (int i = 0; i < 5000; ++i) {
    in += i ? ",\n    " : "\n    ";
    want += i ? "," : "";
    in += "\"<&>\xe2\x80\xa8" + std::to_string(i) + " long enough to be copied in pieces\"";
    want += "\"\\u003c\\u0026\\u003e\\u2028" + std::to_string(i) +
            " long enough to be copied in pieces\"";
  }
  in += "\n]";
  want += "]";
  std::string out;
  AppendCompact(out, in);
  EXPECT_EQ(out, want);
}

TEST(JsonTest, AppendCompactInvalidGivesEmptyObject) {
  for (std::string in : {"", "{", "{} {}", "[1,]", "\xef\xbb\xbf{}"}) {
    std::string out = "x";
    AppendCompact(out, in);
    EXPECT_EQ(out, "x{}") << in;
  }
}

// What the writer of a squeezed value sends: each character NextEscaped
// finds replaced by its escape.
std::string Escaped(std::string_view s) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t next = NextEscaped(s, at, s.size());
    out.append(s.substr(at, next - at));
    if (next == s.size()) return out;
    size_t length = 0;
    out.append(EscapeAt(s, next, &length));
    at = next + length;
  }
}

// s squeezed in pieces of the given sizes (the last one takes the rest);
// "{}" when it was not one value, as AppendCompact writes it.
std::string Squeezed(std::string_view s, const std::vector<size_t>& sizes) {
  Squeezer squeezer;
  std::string out;
  for (size_t n : sizes) {
    const size_t take = std::min(n, s.size());
    squeezer.Feed(out, s.substr(0, take));
    s.remove_prefix(take);
  }
  squeezer.Feed(out, s);
  if (!squeezer.Finish(out)) {
    EXPECT_TRUE(out.empty());
    return "{}";
  }
  return Escaped(out);
}

TEST(SqueezerTest, MatchesAppendCompactWhereverTheInputIsCut) {
  const std::vector<std::string> inputs = {
      "{\n  \"a\": 1,\n  \"b\": [ true, null ]\n}\n",
      " \t\r\n\"x\" ",
      " 12 ",
      "-1.5e+3",
      "\"a <b> & \xe2\x80\xa8\xe2\x80\xa9 \xe2\x82\xac \xe2\x80\"",
      "[ \"a b\\t\\u003c\" , { \"<k>\" : false } ]",
      "[\"\xe2\x80\"]  \n",
      // Not one value: the verdict, however late it comes, empties the output.
      "",
      "   ",
      "{",
      "{} {}",
      "{} x",
      "[1,]",
      "12 3",
      "\xef\xbb\xbf{}",
      "\"unterminated",
  };
  for (const std::string& in : inputs) {
    std::string want;
    AppendCompact(want, in);
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      EXPECT_EQ(Squeezed(in, {cut}), want) << "input: " << in << " cut at " << cut;
    }
    EXPECT_EQ(Squeezed(in, std::vector<size_t>(in.size(), 1)), want) << "bytewise: " << in;
  }
}

TEST(SqueezerTest, KeepsNothingOnceTheOutputCannotBeOneValue) {
  Squeezer squeezer;
  std::string out;
  squeezer.Feed(out, "{\"a\": 1}");
  EXPECT_EQ(out, "{\"a\":1}");
  EXPECT_FALSE(squeezer.failed());
  squeezer.Feed(out, "\nwarning: slow disk\n");
  EXPECT_TRUE(squeezer.failed());
  EXPECT_TRUE(out.empty());
  squeezer.Feed(out, std::string(1 << 16, 'x'));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(squeezer.Finish(out));
}

TEST(JsonTest, NextEscapedLooksOnlyWhereAsked) {
  const std::string s =
      "ab<cd\xe2\x82\xac\xe2\x80\xa9"
      "e&";
  EXPECT_EQ(NextEscaped(s, 0, s.size()), 2u);
  EXPECT_EQ(NextEscaped(s, 3, s.size()), 8u);  // past the euro sign's 0xE2
  EXPECT_EQ(NextEscaped(s, 9, s.size()), 12u);
  EXPECT_EQ(NextEscaped(s, 0, 2), 2u);  // nothing before the limit
  // A line separator that starts before the limit is found though it ends
  // after it.
  EXPECT_EQ(NextEscaped(s, 3, 9), 8u);
  size_t length = 0;
  EXPECT_EQ(EscapeAt(s, 8, &length), "\\u2029");
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(EscapeAt(s, 12, &length), "\\u0026");
  EXPECT_EQ(length, 1u);
  // A 0xE2 at the very end starts nothing.
  EXPECT_EQ(NextEscaped("\"\xe2", 0, 2), 2u);
  EXPECT_EQ(NextEscaped("\"\xe2\x80", 0, 3), 3u);
}

TEST(JsonTest, AppendQuoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"status", "\"status\""},
      {" ~\x7f", "\" ~\x7f\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"<a href='x'>&", "\"\\u003ca href='x'\\u003e\\u0026\""},
      {"/", "\"/\""},
      // Valid UTF-8 is copied, the line separators escaped.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
      // Each byte outside a valid sequence becomes \ufffd: a lone
      // continuation byte, overlong forms, an encoded surrogate, a cut
      // sequence, bytes that never occur.
      {"\x80", "\"\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xe2\x82"
       "x",
       "\"\\ufffd\\ufffdx\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xff", "\"\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out = "k:";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "k:" + c.want) << "input: " << c.in;
  }
}

TEST(JsonTest, NameMatches) {
  struct Case {
    std::string key;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"action", "action", true},
      {"Action", "action", true},
      {"ACTION", "action", true},
      {"actio", "action", false},
      {"actions", "action", false},
      {"", "action", false},
      {"\xc5\xbf"
       "cope",
       "scope", true},  // U+017F LONG S
      {"\xe2\x84\xaa"
       "ey",
       "key", true},  // U+212A KELVIN SIGN
      {"\xe2\x84\xaa"
       "ey",
       "KEY", true},
      {"\xc4\xb0"
       "d",
       "id", false},                       // U+0130 folds to nothing simple
      {"act\xc4\xb1on", "action", false},  // U+0131 DOTLESS I neither
      {"\xef\xbc\xa1"
       "ction",
       "action", false},  // FULLWIDTH A
      {"\xff"
       "ction",
       "action", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameMatches(c.key, c.name), c.want) << c.key << " vs " << c.name;
  }
}

// Records events as text, to compare what a split feed reports with what a
// whole one does.
class Recorder : public Events {
 public:
  // Appended piece by piece here and below: g++ 12 at -O3 warns falsely
  // (-Wrestrict) about a literal + a temporary std::string.
  void Value(Kind kind, size_t depth) override {
    log += 'V';
    log += std::to_string(static_cast<int>(kind));
    log += '@';
    log += std::to_string(depth);
    log += ' ';
  }
  void Key(size_t depth) override { log += "K@" + std::to_string(depth) + " "; }
  void Bytes(std::string_view raw) override { text += raw; }
  void Escape(char16_t unit) override {
    text += '<';
    text += std::to_string(unit);
    text += '>';
  }
  void StringEnd() override {
    log += "S[" + text + "] ";
    text.clear();
  }
  std::string log;
  std::string text;
};

struct Scan {
  std::string log;
  Scanner::State state;
  size_t consumed;
};

Scan ScanPieces(const std::vector<std::string_view>& pieces, bool finish) {
  Recorder r;
  Scanner s(&r);
  size_t consumed = 0;
  for (std::string_view piece : pieces) consumed += s.Feed(piece);
  Scanner::State state = finish ? s.Finish() : s.state();
  return {r.log, state, consumed};
}

TEST(ScannerTest, SplitFeedsMatchWholeFeeds) {
  const std::vector<std::string> docs = {
      "{\"action\" : \"st\\u00e9\\ud83d\\ude00tus\", \"n\":[-1.5e+3,0,true,false,null],"
      " \"k\\\"\":{\"x\":\"\xc3\xa9\"}}",
      "  -12.5E-7  ",
      "\"\\/\\b\"",
      "null",
      "[1,2",
      "{\"a\":tru ",
  };
  for (const std::string& doc : docs) {
    const Scan whole = ScanPieces({doc}, true);
    for (size_t i = 0; i <= doc.size(); ++i) {
      std::string_view d(doc);
      const Scan split = ScanPieces({d.substr(0, i), d.substr(i)}, true);
      EXPECT_EQ(split.log, whole.log) << doc << " split at " << i;
      EXPECT_EQ(split.state, whole.state) << doc << " split at " << i;
      EXPECT_EQ(split.consumed, whole.consumed) << doc << " split at " << i;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < doc.size(); ++i) bytes.push_back(std::string_view(doc).substr(i, 1));
    EXPECT_EQ(ScanPieces(bytes, true).log, whole.log) << doc;
  }
}

TEST(ScannerTest, ReportsStructureWithDepth) {
  const Scan s = ScanPieces({"{\"a\":[\"x\\n\",1],\"b\":{\"c\":null}}"}, false);
  EXPECT_EQ(s.state, Scanner::State::kDone);
  EXPECT_EQ(s.log, "V0@0 K@1 S[a] V1@1 V2@2 S[x<10>] V3@2 K@1 S[b] V0@1 K@2 S[c] V6@2 ");
}

TEST(ScannerTest, CompletionAndConsumption) {
  struct Case {
    std::string in;
    Scanner::State state;  // after feeding in, without the end of input
    size_t consumed;
  };
  const std::vector<Case> cases = {
      // A container is complete at its closing bracket; what follows is not
      // read.
      {"{}", Scanner::State::kDone, 2},
      {" [1] x", Scanner::State::kDone, 4},
      {"{}{}", Scanner::State::kDone, 2},
      // A scalar needs one more byte, which is not consumed.
      {"null", Scanner::State::kNeedMore, 4},
      {"null ", Scanner::State::kDone, 4},
      {"nullx", Scanner::State::kDone, 4},
      {"\"s\"", Scanner::State::kNeedMore, 3},
      {"\"s\"}", Scanner::State::kDone, 3},
      {"12", Scanner::State::kNeedMore, 2},
      {"12,", Scanner::State::kDone, 2},
      {"0", Scanner::State::kNeedMore, 1},
      {"01", Scanner::State::kDone, 1},
      // A syntax error stops at the offending byte, at once.
      {"[1,]", Scanner::State::kFailed, 3},
      {"{\"a\" 1", Scanner::State::kFailed, 5},
      {"-x", Scanner::State::kFailed, 1},
      {"x", Scanner::State::kFailed, 0},
  };
  for (const Case& c : cases) {
    Scanner s;
    EXPECT_EQ(s.Feed(c.in), c.consumed) << c.in;
    EXPECT_EQ(s.state(), c.state) << c.in;
    // Once settled, nothing more is taken.
    if (c.state != Scanner::State::kNeedMore) {
      EXPECT_EQ(s.Feed("[]"), 0u) << c.in;
      EXPECT_EQ(s.Finish(), c.state) << c.in;
    }
  }
}

TEST(ScannerTest, FinishSettles) {
  struct Case {
    std::string in;
    Scanner::State state;
    Scanner::Failure failure;
  };
  const std::vector<Case> cases = {
      {"null", Scanner::State::kDone, Scanner::Failure::kNone},
      {"-1.5", Scanner::State::kDone, Scanner::Failure::kNone},
      {"\"s\"  ", Scanner::State::kDone, Scanner::Failure::kNone},
      {"", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"   ", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"[1", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"1.", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"\"\\u00", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"tr", Scanner::State::kFailed, Scanner::Failure::kTruncated},
      {"[}", Scanner::State::kFailed, Scanner::Failure::kSyntax},
      {Nested(10001), Scanner::State::kFailed, Scanner::Failure::kTooDeep},
  };
  for (const Case& c : cases) {
    Scanner s;
    (void)s.Feed(c.in);
    EXPECT_EQ(s.Finish(), c.state) << c.in.substr(0, 20);
    EXPECT_EQ(s.failure(), c.failure) << c.in.substr(0, 20);
  }
}

// A plain recursive reading of the grammar, for small inputs only.
class Reference {
 public:
  static bool IsSingleValue(std::string_view s) {
    Reference r(s);
    r.Space();
    if (!r.Value(0)) return false;
    r.Space();
    return r.i_ == s.size();
  }

  // Compaction by string state alone, for input known to be valid.
  static std::string Compact(std::string_view s) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (!in_string) {
        if (c == '"') in_string = true;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
        continue;
      }
      if (c == '\\') {
        out += s.substr(i, 2);
        ++i;
      } else if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else if (s.substr(i, 3) == "\xe2\x80\xa8" || s.substr(i, 3) == "\xe2\x80\xa9") {
        out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        if (c == '"') in_string = false;
        out += c;
      }
    }
    return out;
  }

 private:
  explicit Reference(std::string_view s) : s_(s) {}

  int Peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool Eat(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++i_;
  }
  bool Digits() {
    const size_t start = i_;
    while (Peek() >= '0' && Peek() <= '9') ++i_;
    return i_ > start;
  }

  bool Value(size_t depth) {
    const int c = Peek();
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      ++i_;
      const char close = c == '{' ? '}' : ']';
      Space();
      if (Eat(close)) return true;
      for (;;) {
        if (c == '{') {
          if (!String()) return false;
          Space();
          if (!Eat(':')) return false;
          Space();
        }
        if (!Value(depth + 1)) return false;
        Space();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
        Space();
      }
    }
    if (c == '"') return String();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    Eat('-');
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool String() {
    if (!Eat('"')) return false;
    for (;;) {
      const int c = Peek();
      if (c < 0x20) return false;  // the end of input included
      ++i_;
      if (c == '"') return true;
      if (c != '\\') continue;
      const int e = Peek();
      ++i_;
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (!std::isxdigit(Peek())) return false;
          ++i_;
        }
      } else if (e < 0 || std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) ==
                              std::string_view::npos) {
        return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Random documents, valid and then often damaged, checked against the
// reference: validity, compaction, and the scanner fed in two pieces.
TEST(JsonTest, AgreesWithReference) {
  std::mt19937 rng(20240611);
  const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> space = {"", "", "", " ", "\n  ", "\t", "\r\n"};
  const std::vector<std::string> strings = {"",
                                            "a",
                                            "key",
                                            "<b>&",
                                            "\xe2\x80\xa8",
                                            "\xe2\x80\xa7",
                                            "\xff\xc0",
                                            "\\\"",
                                            "\\\\",
                                            "\\u00e9",
                                            "\\ud83d\\ude00",
                                            "\\n\\t",
                                            "\\/",
                                            "0123456789abcdefghij long text"};
  const std::vector<std::string> scalars = {"0",       "-0",       "7",    "-12",   "3.25", "1e9",
                                            "-2.5E-3", "6.02e+23", "true", "false", "null"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const size_t kind = depth > 4 ? pick(2) : pick(4);
    const auto sp = [&] { return space[pick(space.size())]; };
    if (kind == 0) return scalars[pick(scalars.size())];
    if (kind == 1) return "\"" + strings[pick(strings.size())] + "\"";
    const bool object = kind == 2;
    std::string out = object ? "{" : "[";
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += sp();
      if (object) out += "\"" + strings[pick(strings.size())] + "\"" + sp() + ":" + sp();
      out += gen(depth + 1) + sp();
    }
    return out + (object ? "}" : "]");
  };
  const std::string damage = "{}[]:,\" \\0123-+.eEtfnulx\x01\x7f\xe2\x80\xa8\xff\t";

  int valid = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string doc = space[pick(space.size())] + gen(0) + space[pick(space.size())];
    for (size_t k = pick(2) ? pick(3) + 1 : 0; k > 0 && !doc.empty(); --k) {
      const size_t at = pick(doc.size());
      switch (pick(3)) {
        case 0: doc[at] = damage[pick(damage.size())]; break;
        case 1: doc.insert(at, 1, damage[pick(damage.size())]); break;
        default: doc.erase(at, 1); break;
      }
    }
    const bool want = Reference::IsSingleValue(doc);
    ASSERT_EQ(IsSingleValue(doc), want) << doc;
    std::string out;
    AppendCompact(out, doc);
    ASSERT_EQ(out, want ? Reference::Compact(doc) : "{}") << doc;
    valid += want;
    // Squeezed in three pieces and escaped on the way out, the same.
    ASSERT_EQ(Squeezed(doc, {pick(doc.size() + 1), pick(8)}), out) << doc;

    // Split anywhere, the scanner reaches the same verdict at the same byte.
    Scanner whole;
    const size_t whole_n = whole.Feed(doc);
    (void)whole.Finish();
    const size_t at = pick(doc.size() + 1);
    Scanner split;
    size_t split_n = split.Feed(std::string_view(doc).substr(0, at));
    split_n += split.Feed(std::string_view(doc).substr(split_n == at ? at : doc.size()));
    (void)split.Finish();
    ASSERT_EQ(split.state(), whole.state()) << doc << " split at " << at;
    ASSERT_EQ(split_n, whole_n) << doc << " split at " << at;
  }
  // Both outcomes were well represented.
  EXPECT_GT(valid, 1000);
  EXPECT_LT(valid, 3500);
}

// Connection threads run with small stacks; deep documents must not need a
// deeper one.
TEST(JsonTest, DeepNestingOnSmallStack) {
  struct Work {
    bool valid = false;
    bool too_deep = false;
    std::string compact;
  } work;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* w = static_cast<Work*>(arg);
    const std::string deep = Nested(9999, "{\"a\" : 1}");  // 10000 levels
    w->valid = IsSingleValue(deep);
    w->too_deep = !IsSingleValue("[" + deep + "]");
    AppendCompact(w->compact, deep);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(work.valid);
  EXPECT_TRUE(work.too_deep);
  EXPECT_EQ(work.compact, Nested(9999, "{\"a\":1}"));
}

}  // namespace
}  // namespace orvelagent::json
