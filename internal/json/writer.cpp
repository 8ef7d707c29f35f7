/*
 * Builds compact JSON by appending straight to one string, with no tree of values in between.
 * Calls arrive in document order, and each key or value first passes beforeValue, which decides on
 * a comma from one flag per open container and a flag for a pending key. Text is measured by
 * plainRun, so that clean stretches are copied whole and only the remaining bytes are escaped.
 * Callers must balance the Begin and End calls and follow each key with one value; neither is
 * checked here.
 */
#include "internal/json/writer.h"

#include <array>
#include <cassert>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/json/utf8.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII and DEL, except " \ < > &. Bytes from 0x80 on
// start a UTF-8 sequence, which is decoded to be checked.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The length of the run of plain bytes at the start of p[0, n).
size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte below 0x20 or from 0x80 on compares below 0x20 as a
  // signed byte; the five escaped characters compare equal.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only full blocks are loaded, so nothing past p + n is read; the table loop below takes the
  // rest. With n = 20 that is one block, then up to 4 single bytes.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    // Bit k of the mask stands for byte i + k, so the lowest set bit marks the first byte that
    // ends the run: a mask of 0x0008 returns i + 3.
    if (const int mask = _mm_movemask_epi8(bad); mask != 0) return i + __builtin_ctz(mask);
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Appends '"', `text` and `tail`.
void appendQuoted(std::string& out, std::string_view text, std::string_view tail) {
  // Nothing is escaped here, so `text` must already be known to be plain. The tail brings the
  // closing quote and, for a key, the colon.
  out += '"';
  out.append(text);
  out.append(tail);
}

}  // namespace

// `s` must not point into `out`, whose buffer may move as it grows. An empty `s` takes the short
// path and yields two quotes.
void AppendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = plainRun(p, n);
  if (i == n) {
    appendQuoted(out, s, "\"");
    return;
  }
  out += '"';
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  size_t run = 0;  // start of the pending run of bytes written unchanged
  // At the top of each round u[i] is a byte that plainRun refused, and p[run, i) is text still to
  // be copied.
  while (i < n) {
    const unsigned char c = u[i];
    if (c < 0x80) {
      out.append(p + run, i - run);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++i;
    } else {
      char32_t r;
      const size_t len = DecodeRune(u + i, n - i, r);
      if (len == 0 || r == 0x2028 || r == 0x2029) {
        out.append(p + run, i - run);
        if (len == 0) {
          out += "\\ufffd";
          ++i;
        } else {
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
          i += len;
        }
        run = i;
      } else {
        // A valid sequence stays in the pending run and is copied with it later.
        i += len;
      }
    }
    i += plainRun(p + i, n - i);
  }
  out.append(p + run, n - run);
  out += '"';
}

bool IsPlain(std::string_view s) { return plainRun(s.data(), s.size()) == s.size(); }

void Writer::beforeValue() {
  // The value after a key belongs to that key's item, whose comma was settled when the key was
  // written. So Key a, Int 1, Key b, Int 2 gives "a":1,"b":2.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back() != 0) out_ += ',';
    has_items_.back() = 1;
  }
}

Writer& Writer::BeginObject() {
  // Must come before the push: the comma belongs to the enclosing container, not to the one being
  // opened.
  beforeValue();
  out_ += '{';
  has_items_.push_back(0);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // An End without a Begin still writes its bracket, but must not pop from an empty string.
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  has_items_.push_back(0);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  if (plainRun(key.data(), key.size()) == key.size()) {
    appendQuoted(out_, key, "\":");
  } else {
    AppendString(out_, key);
    out_ += ':';
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::PlainKey(std::string_view key) {
  assert(IsPlain(key) && "PlainKey given a key that needs escaping");
  beforeValue();
  appendQuoted(out_, key, "\":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator; res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::PlainString(std::string_view value) {
  assert(IsPlain(value) && "PlainString given a text that needs escaping");
  beforeValue();
  appendQuoted(out_, value, "\"");
  return *this;
}

// `encoded` is copied unchecked, so it must be exactly one complete JSON value for the commas
// around it to be right.
Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

std::string ErrorEnvelope(std::string_view message) {
  std::string out = "{\"error\":";
  AppendString(out, message);
  out += '}';
  return out;
}

std::string MessageEnvelope(std::string_view message) {
  std::string out = "{\"message\":";
  AppendString(out, message);
  out += '}';
  return out;
}

}  // namespace json
