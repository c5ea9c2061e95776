/*
 * Builds a pretty-printed JSON document of a requested size, and the same size gives the same
 * bytes on every call. MakeDocument writes a header, then appends records until fewer than 8,000
 * bytes are left, then closes the array and adds the record count and a string of dots that brings
 * the total to size. Record, LongString and Number all append to one shared output string and draw
 * every choice from one Rng, whose fixed starting state makes the choices repeat.
 */
#include "document.h"

#include <cstdint>

namespace bench {
namespace {

// xorshift64*: a fixed sequence, so every run scans the same document.
class Rng {
 public:
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  // Reduces Next by modulo into [0, n); n must be above zero, and every caller here passes a
  // positive constant or an array size.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t s_ = 0x9E3779B97F4A7C15ULL;
};

constexpr const char* kWords[] = {
    "archive",
    "sealed",
    "journal",
    "freeze",
    "writer",
    "service",
    "capture",
    "recover",
    "snapshot",
    "volume",
    "container",
    "project",
    "postgres",
    "index",
    "segment",
    "checksum",
    "manifest",
    "the",
    "of",
    "and",
    "a",
    "to",
    "in",
    "is",
    "was",
    "stack",
    "state",
    "ok",
    "caf\xC3\xA9",       // raw two-byte UTF-8
    "\xE2\x86\x92",      // raw arrow, three bytes
    "\xF0\x9F\x93\xA6",  // raw four-byte UTF-8
};

// Pieces that a long string picks now and then: escapes, and the
// characters compaction must escape.
constexpr const char* kSpecials[] = {
    "\\\"quoted\\\"",
    "C:\\\\backup\\\\x",
    "\\n",
    "\\t",
    "\\u00e9",
    "\\ud83d\\ude00",
    "<b>bold</b>",
    "a & b",
    "x > y",
    "\xE2\x80\xA8",  // raw U+2028
    "\\/",
};

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Appends whole pieces, each followed by a space, until at least len bytes sit between the quotes,
// so it can overshoot by one piece. With min 200 and spread 3000 the target is 200 to 3,199 bytes.
// About one piece in 24 comes from kSpecials, whose escapes are already written as JSON source.
void LongString(std::string& out, Rng& rng, size_t min, size_t spread) {
  const size_t len = min + rng.Below(spread);
  out += '"';
  const size_t start = out.size();
  while (out.size() - start < len) {
    if (rng.Below(24) == 0) {
      out += kSpecials[rng.Below(std::size(kSpecials))];
    } else {
      out += kWords[rng.Below(std::size(kWords))];
    }
    out += ' ';
  }
  out += '"';
}

// Picks one of five forms evenly; the last prints a full 64-bit unsigned value of up to 20 digits.
void Number(std::string& out, Rng& rng) {
  switch (rng.Below(5)) {
    case 0: out += std::to_string(rng.Below(1000000)); break;
    case 1:  // -12345.678
      out += '-';
      out += std::to_string(rng.Below(100000));
      out += '.';
      out += std::to_string(rng.Below(1000));
      break;
    case 2:  // 7.12345e-12
      out += std::to_string(rng.Below(10));
      out += '.';
      out += std::to_string(rng.Below(100000));
      out += "e-";
      out += std::to_string(rng.Below(30));
      break;
    case 3: out += '0'; break;
    default: out += std::to_string(rng.Next()); break;
  }
}

// Writes one record at the given indentation with no trailing comma or line feed, so the caller
// places the separator.
void Record(std::string& out, Rng& rng, size_t id, int level) {
  Indent(out, level);
  out += "{\n";
  Indent(out, level + 1);
  out += "\"id\": " + std::to_string(id) + ",\n";
  Indent(out, level + 1);
  out += "\"name\": \"record-" + std::to_string(id) + "\",\n";
  Indent(out, level + 1);
  out += "\"score\": ";
  Number(out, rng);
  out += ",\n";
  Indent(out, level + 1);
  out += "\"flags\": [true, false, null, ";
  Number(out, rng);
  out += "],\n";
  Indent(out, level + 1);
  out += "\"text\": ";
  LongString(out, rng, 200, 3000);
  out += ",\n";
  Indent(out, level + 1);
  out += "\"meta\": {\n";
  Indent(out, level + 2);
  out += "\"owner\": {\n";
  Indent(out, level + 3);
  out += "\"name\": ";
  LongString(out, rng, 8, 40);
  out += ",\n";
  Indent(out, level + 3);
  out += "\"path\": \"\\/var\\/lib\\/archive\\/" + std::to_string(id) + "\",\n";
  Indent(out, level + 3);
  out += "\"tags\": [\n";
  const size_t tags = 1 + rng.Below(6);
  for (size_t t = 0; t < tags; ++t) {
    Indent(out, level + 4);
    LongString(out, rng, 4, 30);
    out += t + 1 < tags ? ",\n" : "\n";
  }
  Indent(out, level + 3);
  out += "],\n";
  Indent(out, level + 3);
  out += "\"empty\": {},\n";
  Indent(out, level + 3);
  out += "\"none\": []\n";
  Indent(out, level + 2);
  out += "}\n";
  Indent(out, level + 1);
  out += "}\n";
  Indent(out, level);
  out += "}";
}

}  // namespace

std::string MakeDocument(size_t size) {
  Rng rng;
  std::string out;
  out.reserve(size + 8192);
  out += "{\n  \"kind\": \"bench-document\",\n  \"records\": [\n";
  // A record is at most about 3,500 bytes; the rest is made up by padding.
  size_t id = 0;
  // Stopping 8,000 bytes short leaves room for one more record and the closing text: for size
  // 1,000,000, records are added only while out holds fewer than 992,000 bytes.
  while (out.size() + 8000 < size) {
    if (id > 0) out += ",\n";
    Record(out, rng, id++, 2);
  }
  out += "\n  ],\n  \"count\": " + std::to_string(id) + ",\n  \"pad\": \"";
  const std::string end = "\"\n}\n";
  // The dots make the total exactly size; when out is already longer, as for a tiny size, no
  // padding is added and the result exceeds size.
  if (out.size() + end.size() < size) out.append(size - out.size() - end.size(), '.');
  out += end;
  return out;
}

}  // namespace bench
