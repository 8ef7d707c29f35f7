/*
 * Checks a JSON reader and writer against literal tables, a nesting limit, a round trip and a slow
 * reference encoder. Reader tests hand text to json::ParseFirst and compare either the exact error
 * message, through errorOf, or the kind, text and members of the returned tree. Writer tests
 * compare the exact bytes that json::AppendString appends or that a chain of json::Writer calls
 * builds up. The offset sweep and the random run take their expected output from referenceString,
 * which itself calls json::DecodeRune, so the literal tables are what pin down the handling of
 * malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/utf8.h"
#include "internal/json/writer.h"

namespace {

using json::Value;

// Folds both outcomes into one string so a table row needs a single comparison. An input that is
// accepted by mistake yields "<ok>", which matches no expected message and shows up plainly in the
// failure output.
std::string errorOf(std::string_view input) {
  auto v = json::ParseFirst(input);
  if (v) return "<ok>";
  return v.error();
}

// One row for the two error tables. `want` is the whole message, so any change of wording in the
// reader has to be repeated in the rows.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string want;
};

// The message names the first byte that cannot continue the input and what the reader was doing
// there. In {"a":01} the 0 is already a complete number, so the 1 is reported "after object
// key:value pair" and not as part of a numeric literal. After a comma the context depends on the
// container: [1,] was looking for a value, {"a":1,} for a key string.
TEST(Reader, SyntaxErrorsNameTheContext) {
  // Raw literals keep a backslash as two characters. The tab row therefore feeds a real tab byte
  // to the reader, while its expected text contains a visible backslash and t.
  const ErrorCase cases[] = {
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"close bracket at top", "]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"missing value", R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"unquoted key", "{x", "invalid character 'x' looking for beginning of object key string"},
      {"comma before key", "{,",
       "invalid character ',' looking for beginning of object key string"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"username" 1})", "invalid character '1' after object key"},
      {"quote after key", R"({"a""b"})", R"(invalid character '"' after object key)"},
      {"junk after member", R"({"a":1 x)", "invalid character 'x' after object key:value pair"},
      {"leading zero in object", R"({"a":01})",
       "invalid character '1' after object key:value pair"},
      {"junk after element", "[1 x", "invalid character 'x' after array element"},
      {"leading zero in array", "[01]", "invalid character '1' after array element"},
      {"colon in array", "[1:2]", "invalid character ':' after array element"},
      {"tab in string", "\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"newline in key", "{\"a\n", R"(invalid character '\n' in string literal)"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"escaped single quote", R"("\'")", R"(invalid character '\'' in string escape code)"},
      {"bad hex escape", R"("\u12g4")",
       R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"short hex escape", R"("\u12")",
       R"(invalid character '"' in \u hexadecimal character escape)"},
      {"minus without digits", "-a", "invalid character 'a' in numeric literal"},
      {"minus then point", "-.5", "invalid character '.' in numeric literal"},
      {"point without digits", "1.x",
       "invalid character 'x' after decimal point in numeric literal"},
      {"exponent without digits", "1ex", "invalid character 'x' in exponent of numeric literal"},
      {"signed exponent without digits", "2E-}",
       "invalid character '}' in exponent of numeric literal"},
      {"true 1", "tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"true 2", "trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"true 3", "[trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"false 1", "fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"false 2", "fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"false 3", "falx", "invalid character 'x' in literal false (expecting 's')"},
      {"false 4", R"({"a":falsy})", "invalid character 'y' in literal false (expecting 'e')"},
      {"null 1", "nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"null 2", "nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"null 3", "nulL", "invalid character 'L' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.input), c.want);
  }
}

TEST(Reader, OffendingByteIsQuotedLikeAStringLiteral) {
  struct Case {
    const char* name;
    std::string input;
    // Includes the single quotes but not the rest of the message, which the loop adds, so a row
    // must fail where a value is expected to begin.
    std::string want_quoted;
  };
  const Case cases[] = {
      {"single quote", "'", R"('\'')"},
      {"backslash", "\\", R"('\\')"},
      {"letter", "a", "'a'"},
      {"SOH", "\x01", R"('\x01')"},
      {"bell", "\x07", R"('\a')"},
      {"backspace", "\x08", R"('\b')"},
      {"vertical tab", "\x0b", R"('\v')"},
      {"form feed", "\x0c", R"('\f')"},
      {"unit separator", "\x1f", R"('\x1f')"},
      {"delete", "\x7f", R"('\x7f')"},
      {"byte 0x80", "\x80", R"('\u0080')"},
      {"byte 0x9f", "\x9f", R"('\u009f')"},
      {"byte 0xa0", "\xa0", R"('\u00a0')"},
      {"byte 0xa1", "\xa1", "'\xc2\xa1'"},
      {"byte 0xad", "\xad", R"('\u00ad')"},
      {"byte 0xe4 (first byte of a Chinese character)", "\xe4\xb8\xad", "'\xc3\xa4'"},
      {"byte 0xff", "\xff", "'\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.input),
              "invalid character " + c.want_quoted + " looking for beginning of value");
  }
  // The length argument is needed because construction from a plain C string would stop at the NUL
  // and leave only the opening quote, which is an end-of-input case and not a bad character.
  EXPECT_EQ(errorOf(std::string("\"\0\"", 3)), R"(invalid character '\x00' in string literal)");
}

// "EOF" means that no value had started, while "unexpected EOF" means that one had. A number cut
// after its point, exponent letter or sign still owes a digit, so "1." fails here although "123"
// at the end of input is a complete value.
TEST(Reader, EndOfInput) {
  const ErrorCase cases[] = {
      {"empty", "", "EOF"},
      {"white space only", " \t\r\n ", "EOF"},
      {"minus", "-", "unexpected EOF"},
      {"partial true", "tru", "unexpected EOF"},
      {"partial null", " n", "unexpected EOF"},
      {"point", "1.", "unexpected EOF"},
      {"exponent", "1e", "unexpected EOF"},
      {"exponent sign", "1e+", "unexpected EOF"},
      {"open string", R"("abc)", "unexpected EOF"},
      {"open escape", R"("\u12)", "unexpected EOF"},
      {"open object", "{", "unexpected EOF"},
      {"key without value", R"({"a":)", "unexpected EOF"},
      {"open array with blank", "[1, ", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.input), c.want);
  }
}

// Cuts each body at every length short of the whole. This works only for bodies that become
// complete with their very last byte: a number such as 12 could not be added, since its prefix 1
// already parses, nor could a body with blanks after the value.
TEST(Reader, EveryTruncationIsUnexpectedEOF) {
  const std::string bodies[] = {
      "  {\"username\" : \"alice\",\"n\":[1,-2.5e+3,true,false,null],"
      "\"o\":{\"k\":\"\\u00e9\\ud83d\\ude00\\n\"}}",
      "[\"a\", {\"b\": null}, []]",
      "\"x\\\"y\"",
      "false",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(json::ParseFirst(body).has_value());
    for (size_t len = 0; len < body.size(); ++len) {
      const std::string prefix = body.substr(0, len);
      // The first body opens with two blanks, so its prefixes of length 0, 1 and 2 expect "EOF",
      // and from length 3, which takes in the brace, the answer becomes "unexpected EOF". For an
      // empty prefix the search also returns npos.
      const bool blank = prefix.find_first_not_of(" \t\r\n") == std::string::npos;
      EXPECT_EQ(errorOf(prefix), blank ? "EOF" : "unexpected EOF") << "prefix: " << prefix;
    }
  }
}

// Reading stops after the first value, and what comes after it is not an error, even when it could
// not start a value itself.
TEST(Reader, WhatFollowsTheFirstValue) {
  struct Case {
    const char* name;
    std::string input;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"junk after object", "{}x", Value::Kind::Object},
      {"two objects", R"({"a":1}{"b":2})", Value::Kind::Object},
      {"junk after array", "[1] ]]", Value::Kind::Array},
      {"number at end", "123", Value::Kind::Number},
      {"number then blank and junk", "1 x", Value::Kind::Number},
      {"string then newline and junk", "\"a\"\n}", Value::Kind::String},
      {"literal then blank", " true \t", Value::Kind::Bool},
      {"null at end", "null", Value::Kind::Null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::ParseFirst(c.input);
    // The streamed v.error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->kind, c.kind);
  }

  // A top-level scalar ends where its own syntax ends; the next byte is not looked at.
  struct ScalarCase {
    const char* name;
    std::string input;
    Value::Kind kind;
    std::string text;  // number text or string contents
    // Left out in the rows that are not Bool, where the loop then requires the reader to leave the
    // flag false.
    bool boolean = false;
  };
  // "01" gives the number 0 here, although "[01]" is an error: inside a container the byte after
  // the element must be a comma or a bracket, while at top level nobody asks. "-1.5e3x" takes
  // sign, fraction and exponent and stops before the x.
  const ScalarCase scalars[] = {
      {"zero then digit", "01", Value::Kind::Number, "0"},
      {"number then letter", "1x", Value::Kind::Number, "1"},
      {"fraction then letter", "-1.5e3x", Value::Kind::Number, "-1.5e3"},
      {"number then brace", "7}", Value::Kind::Number, "7"},
      {"string then letter", R"("a"b)", Value::Kind::String, "a"},
      {"string then string", R"("a""b")", Value::Kind::String, "a"},
      {"true then letter", "truee", Value::Kind::Bool, "", true},
      {"false then comma", "false,", Value::Kind::Bool, "", false},
      {"null then letter", "nullx", Value::Kind::Null, ""},
      {"null then comma", "null,", Value::Kind::Null, ""},
      {"null then brace", "null{}", Value::Kind::Null, ""},
  };
  for (const auto& c : scalars) {
    SCOPED_TRACE(c.name);
    auto sv = json::ParseFirst(c.input);
    ASSERT_TRUE(sv.has_value()) << sv.error();
    EXPECT_EQ(sv->kind, c.kind);
    EXPECT_EQ(sv->text, c.text);
    EXPECT_EQ(sv->boolean, c.boolean);
  }
  // Members of the second object must not leak into the first: one member, named a, is all that
  // remains.
  auto v = json::ParseFirst(R"({"a":1}{"b":2})");
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].first, "a");
}

// Malformed text inside a string is repaired and not refused. Each bad byte becomes its own U+FFFD
// (ef bf bd), so the cut sequence e4 b8 yields two of them, and so does each surrogate escape
// without a partner.
TEST(Reader, DecodesStrings) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // A pair combines as 0x10000 + (0xd83d - 0xd800) * 0x400 + (0xde00 - 0xdc00) = 0x1f600, which is
  // f0 9f 98 80. With two highs before a low, the first is replaced and the second must still
  // pair. Some literals are split, as in "a\xff" "b", because a hex escape swallows every hex
  // digit that follows it.
  const Case cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"hex escapes", R"("\u0041\u00e9\u4E2D")", "A\xc3\xa9\xe4\xb8\xad"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"high then plain escape", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"two highs then low", R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"raw UTF-8 kept", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"stray continuation before escape", "\"\x80\\n\"", "\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::ParseFirst(c.input);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->kind, Value::Kind::String);
    EXPECT_EQ(v->text, c.want);
  }
}

TEST(Reader, BuildsTheTreeInDocumentOrder) {
  auto v = json::ParseFirst(
      R"( {"a" : [ -0.50e+01 , 12345678901234567890123, "s", true, false, null, {} ],)"
      R"( "k\u00e9y": {"x": []}, "a": 2 } trailing)");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->kind, Value::Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[1].first, "k\xc3\xa9y");
  EXPECT_EQ(v->members[2].first, "a");
  EXPECT_EQ(v->members[2].second.text, "2");

  const Value& arr = v->members[0].second;
  ASSERT_EQ(arr.kind, Value::Kind::Array);
  ASSERT_EQ(arr.items.size(), 7u);
  EXPECT_EQ(arr.items[0].kind, Value::Kind::Number);
  // Numbers keep their source spelling. Nothing is normalised or rounded, which also lets the
  // 23-digit integer below through although it exceeds 64 bits.
  EXPECT_EQ(arr.items[0].text, "-0.50e+01");
  EXPECT_EQ(arr.items[1].text, "12345678901234567890123");
  EXPECT_EQ(arr.items[2].text, "s");
  EXPECT_TRUE(arr.items[3].boolean);
  // A false literal and a value that is no Bool both have `boolean` false, so the kind has to be
  // checked too.
  EXPECT_EQ(arr.items[4].kind, Value::Kind::Bool);
  EXPECT_FALSE(arr.items[4].boolean);
  EXPECT_EQ(arr.items[5].kind, Value::Kind::Null);
  EXPECT_EQ(arr.items[6].kind, Value::Kind::Object);
  EXPECT_TRUE(arr.items[6].members.empty());

  const Value& inner = v->members[1].second;
  ASSERT_EQ(inner.members.size(), 1u);
  EXPECT_EQ(inner.members[0].second.kind, Value::Kind::Array);
  EXPECT_TRUE(inner.members[0].second.items.empty());
}

// Arrays and objects count towards the same depth, and the scalar in the middle adds no level:
// 10000 containers parse and 10001 do not.
TEST(Reader, NestingLimit) {
  const size_t limit = 10000;
  // nested(2, false) gives [[1]] and nested(2, true) gives {"a":{"a":1}}.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    auto ok = json::ParseFirst(nested(limit, objects));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    auto deep = json::ParseFirst(nested(limit + 1, objects));
    ASSERT_FALSE(deep.has_value());
    // Only this phrase is required, so the rest of the message may change without breaking the
    // test.
    EXPECT_NE(deep.error().find("exceeded max depth"), std::string::npos) << deep.error();
  }
}

TEST(Reader, KindNames) {
  EXPECT_EQ(json::KindName(Value::Kind::String), "string");
  EXPECT_EQ(json::KindName(Value::Kind::Number), "number");
  EXPECT_EQ(json::KindName(Value::Kind::Bool), "bool");
  EXPECT_EQ(json::KindName(Value::Kind::Array), "array");
  EXPECT_EQ(json::KindName(Value::Kind::Object), "object");
  EXPECT_EQ(json::KindName(Value::Kind::Null), "null");
}

TEST(Writer, EscapesStrings) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello world/", R"("hello world/")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line breaks and tab", "\n\r\t", R"("\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"html characters", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of the separators kept", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"Chinese unescaped", "\xe5\x88\xa0\xe9\x99\xa4\xe6\x88\x90\xe5\x8a\x9f",
       "\"\xe5\x88\xa0\xe9\x99\xa4\xe6\x88\x90\xe5\x8a\x9f\""},
      {"emoji unescaped", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that AppendString adds to the end and does not
    // overwrite what the caller had.
    std::string out = "x";
    json::AppendString(out, c.input);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// Callers never write commas: the writer puts one before each further element or key, and none
// after an opening bracket or between a key and its value. Objects, arrays and Raw text count as
// values like scalars do.
TEST(Writer, PlacesCommasAndWritesScalars) {
  json::Writer w;
  // The two numbers are the largest 64-bit unsigned and the smallest 64-bit signed value, so a
  // detour through a narrower type or a plain negation would show.
  w.BeginObject()
      .Key("data")
      .BeginArray()
      .BeginObject()
      .Key("id")
      .Uint(18446744073709551615u)
      .Key("n")
      .Int(INT64_MIN)
      .EndObject()
      .BeginObject()
      .EndObject()
      .Int(0)
      .EndArray()
      .Key("a<b")
      .Bool(true)
      .Key("f")
      .Bool(false)
      .Key("z")
      .Null()
      .Key("raw")
      .Raw(R"(["x"])")
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"data":[{"id":18446744073709551615,"n":-9223372036854775808},{},0],)"
                     R"("a\u003cb":true,"f":false,"z":null,"raw":["x"],"empty":[]})");
  // Taking the text after str() has been compared shows that reading it did not empty the buffer.
  EXPECT_EQ(w.Take().back(), '}');
}

// Envelope text goes through the same escaping as other strings: quotes, < and newline are
// escaped, while the Chinese bytes stay raw.
TEST(Writer, Envelopes) {
  EXPECT_EQ(json::ErrorEnvelope("invalid id"), R"({"error":"invalid id"})");
  EXPECT_EQ(json::ErrorEnvelope("a\"<b>\n"), R"({"error":"a\"\u003cb\u003e\n"})");
  EXPECT_EQ(json::MessageEnvelope("\xe5\x88\xa0\xe9\x99\xa4"),
            "{\"message\":\"\xe5\x88\xa0\xe9\x99\xa4\"}");
}

TEST(Writer, OutputReadsBackUnchanged) {
  const std::string text = "<\"\\\n\x01\xe4\xb8\xad\xe2\x80\xa8\xf0\x9f\x98\x80>&";
  std::string encoded;
  json::AppendString(encoded, text);
  auto v = json::ParseFirst(encoded);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->text, text);
}

// The answer escaping one byte at a time, as the rules in writer.h read: the reference the
// writer's block-wise scan is held to.
std::string referenceString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes are read as unsigned because with a signed char those from 0x80 up would be negative,
  // pass the c < 0x80 test and never reach the decoder.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = json::DecodeRune(p + i, s.size() - i, r);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

// ASCII that the reference writes unchanged.
bool plainASCII(const std::string& text) {
  for (const char c : text) {
    // Valid multi-byte text is written unchanged as well, but it must not count as plain here:
    // IsPlain is expected to refuse everything outside ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Every escape is longer than the byte it replaces, so equality with the quoted input means that
  // nothing was escaped.
  return referenceString(text) == "\"" + text + "\"";
}

// Every piece that is escaped or decoded, at every offset of plain text longer than two of
// the writer's 16-byte blocks, and as the last bytes of the text.
TEST(Writer, EscapingAtEveryOffsetMatchesTheReference) {
  // The NUL is built with a count because the literal "\0" would convert to an empty string. The
  // last entries are malformed or cut short, so their escaping also depends on the filler that
  // follows them.
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           "\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\x7f",
                                           "<",
                                           ">",
                                           "&",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xe4\xb8",
                                           "\xed\xa0\x80",
                                           "\xc3"};
  for (const std::string& piece : pieces) {
    // Offsets up to 40 pass the block edges at 16 and 32. At offset 15 a three-byte piece has its
    // first byte in one block and the other two in the next.
    for (size_t at = 0; at <= 40; ++at) {
      // With 0 the piece ends the text; 15, 16 and 17 leave a tail just under, exactly and just
      // over one block.
      for (const size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        const std::string text = std::string(at, 'a') + piece + std::string(after, 'b');
        SCOPED_TRACE(::testing::Message() << "piece " << ::testing::PrintToString(piece) << " at "
                                          << at << " then " << after);
        std::string out = "x";
        json::AppendString(out, text);
        ASSERT_EQ(out, "x" + referenceString(text));
        EXPECT_EQ(json::IsPlain(text), plainASCII(text));
      }
    }
  }
}

TEST(Writer, RandomTextsMatchTheReference) {
  // The first six entries must remain characters that need no escaping, because the loop below
  // draws its plain runs from them by index. Stray bytes may join up by chance: e4, 80, 80 in a
  // row form a valid character, which the reference decodes in the same way.
  const std::vector<std::string> alphabet = {"a",
                                             "Z",
                                             "0",
                                             " ",
                                             "~",
                                             "/",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\x01",
                                             "\x7f",
                                             "<",
                                             ">",
                                             "&",
                                             "\xe2\x80\xa8",
                                             "\xe4\xb8\xad",
                                             "\xf0\x9f\x98\x80",
                                             "\x80",
                                             "\xff",
                                             "\xe4",
                                             "\xc3\xa9"};
  // The fixed seed makes a failure repeatable, since the standard defines the exact output of
  // mt19937. Taking remainders keeps that property, which the standard distributions do not
  // promise across libraries.
  std::mt19937 rng(20261221);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Counts pieces and not bytes, from 0 to 79, so the empty text is covered too.
    const size_t len = rng() % 80;
    // Mostly plain runs, so the block-wise scan is crossed by the rest at every position.
    for (size_t k = 0; k < len; ++k) {
      // Three draws in four come from the six plain entries, and the rest from the whole list,
      // plain ones included.
      text += rng() % 4 != 0 ? alphabet[rng() % 6] : alphabet[rng() % alphabet.size()];
    }
    std::string out;
    json::AppendString(out, text);
    ASSERT_EQ(out, referenceString(text)) << "text " << ::testing::PrintToString(text);
    ASSERT_EQ(json::IsPlain(text), plainASCII(text)) << "text " << ::testing::PrintToString(text);
  }
}

// The unscanned forms write what the scanning ones write for texts that need no escaping.
TEST(Writer, PlainKeyAndPlainStringWriteWhatKeyAndStringWrite) {
  for (const std::string text : {"", "id", "created_at", "2024-05-01T09:30:15.25+08:00",
                                 "-10000-01-01T00:00:00.000000001-09:30", "a very long key name"}) {
    SCOPED_TRACE(text);
    // Checks the precondition of the Plain calls first, so that a new row with a character that
    // needs escaping fails here and not as a puzzling mismatch further down.
    ASSERT_TRUE(json::IsPlain(text));
    json::Writer scanned;
    scanned.BeginObject().Key(text).String(text).Key("n").BeginArray().String(text).EndArray();
    json::Writer plain;
    // Uses the text as key, member value and array element, so comma placement around the Plain
    // calls is compared as well. For "id" both writers give {"id":"id","n":["id"]}.
    plain.BeginObject().PlainKey(text).PlainString(text).PlainKey("n").BeginArray();
    plain.PlainString(text).EndArray();
    EXPECT_EQ(plain.str(), scanned.str());
  }
}

}  // namespace
