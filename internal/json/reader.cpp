/*
 * Parses the first JSON value of a text into a Value tree in two passes, ignoring whatever follows
 * that value. ParseFirst runs scanFirst, a byte-driven state machine that yields either the offset
 * just past the value or an error text, and only on success lets build walk the same bytes again.
 * build and its helpers decodeString and skipSpace mostly index without bounds checks, because the
 * scan has proved that quotes, brackets and separators are where they look. Loosening the scan
 * therefore means revisiting the second pass as well. Both passes track open containers in a
 * vector rather than by recursion.
 */
#include "internal/json/reader.h"

#include <cstdint>
#include <cstdio>

#include "internal/json/utf8.h"

namespace json {

// The views point at string literals, so they stay valid for the life of the program. The return
// after the switch covers a kind outside the enumerators.
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "null";
}

namespace {

// Limit on containers open at once. The check follows the push, so 10000 nested levels pass and
// the next opening bracket fails.
constexpr size_t kMaxDepth = 10000;

// Just the four blanks JSON allows; unlike std::isspace it ignores the locale and rejects \v and
// \f.
inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as error texts show it: in single quotes, escaped the way a quoted
// string literal escapes it. A byte >= 0x80 stands for the code point of the same value.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  // The named escapes must be matched before the default branch, whose c < 0x20 test would
  // otherwise turn a newline into \x0a.
  switch (c) {
    case '\\':
      out += R"(\\)";
      break;
    case '\a':
      out += R"(\a)";
      break;
    case '\b':
      out += R"(\b)";
      break;
    case '\f':
      out += R"(\f)";
      break;
    case '\n':
      out += R"(\n)";
      break;
    case '\r':
      out += R"(\r)";
      break;
    case '\t':
      out += R"(\t)";
      break;
    case '\v':
      out += R"(\v)";
      break;
    default: {
      char buf[8];
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if (c < 0x7F) {
        out += char(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        AppendRune(out, c);
      }
    }
  }
  out += '\'';
  return out;
}

// The context continues the sentence and needs no leading space: 'x' with "in string literal"
// gives "invalid character 'x' in string literal".
std::string syntaxError(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += quoteChar(c);
  msg += ' ';
  msg += context;
  return msg;
}

// What the innermost open container is in the middle of. An object has one stack entry that flips
// between ObjectKey and ObjectValue, so the stack size equals the nesting depth.
enum class Scope : uint8_t { ObjectKey, ObjectValue, ArrayValue };

// Scanner states, one per place in the grammar (InStringEscU1..U1234: hex digits still due).
enum class St : uint8_t {
  BeginValue,
  BeginValueOrEmpty,
  BeginStringOrEmpty,
  BeginString,
  EndValue,
  InString,
  InStringEsc,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  InStringEscU1234,
  Neg,
  Zero,
  One,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
};

// Checks the syntax of the first value and returns the offset just past it. Nothing after
// the first value is examined, after a scalar neither: "01" is the number 0, "truee" true.
std::expected<size_t, std::string> scanFirst(std::string_view input) {
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const size_t n = input.size();
  std::vector<Scope> stack;
  St st = St::BeginValue;

  // Moves to `next` when `c` is the literal's expected letter.
  auto literal = [&st](unsigned char c, char want, St next) {
    if (c != static_cast<unsigned char>(want)) return false;
    st = next;
    return true;
  };

  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    switch (st) {
      case St::BeginValueOrEmpty:
        if (isSpace(c)) continue;
        // An empty array is closed by the ordinary end-of-value code. This state is entered only
        // right after '[', so in "[1,]" the bracket meets BeginValue and is rejected.
        if (c == ']') goto end_value;
        goto begin_value;
      case St::BeginValue:
      begin_value:
        if (isSpace(c)) continue;
        switch (c) {
          case '{':
            stack.push_back(Scope::ObjectKey);
            if (stack.size() > kMaxDepth)
              return std::unexpected(syntaxError(c, "exceeded max depth"));
            st = St::BeginStringOrEmpty;
            continue;
          case '[':
            stack.push_back(Scope::ArrayValue);
            if (stack.size() > kMaxDepth)
              return std::unexpected(syntaxError(c, "exceeded max depth"));
            st = St::BeginValueOrEmpty;
            continue;
          case '"':
            st = St::InString;
            continue;
          case '-':
            st = St::Neg;
            continue;
          case '0':
            st = St::Zero;
            continue;
          case 't':
            st = St::T;
            continue;
          case 'f':
            st = St::F;
            continue;
          case 'n':
            st = St::N;
            continue;
          default:
            if (c >= '1' && c <= '9') {
              st = St::One;
              continue;
            }
            return std::unexpected(syntaxError(c, "looking for beginning of value"));
        }
      case St::BeginStringOrEmpty:
        if (isSpace(c)) continue;
        if (c == '}') {
          // end_value accepts '}' only under ObjectValue, so an empty object is treated as if a
          // pair had just ended. After a comma the state is BeginString instead, which refuses
          // "{"a":1,}".
          stack.back() = Scope::ObjectValue;
          goto end_value;
        }
        goto begin_string;
      case St::BeginString:
      begin_string:
        if (isSpace(c)) continue;
        if (c == '"') {
          st = St::InString;
          continue;
        }
        return std::unexpected(syntaxError(c, "looking for beginning of object key string"));
      case St::EndValue:
      end_value:
        // With nothing open, a top-level scalar ended just before this byte, so i is the end
        // offset and the byte is not judged: "01" returns 1.
        if (stack.empty()) return i;
        if (isSpace(c)) {
          // Control may have come by goto from a number state, with st still naming it. Without
          // this reset "[1 2]" would go on reading 2 as part of the number; with it, 2 fails as
          // "after array element".
          st = St::EndValue;
          continue;
        }
        switch (stack.back()) {
          case Scope::ObjectKey:
            // A key is scanned as a plain string; only the ObjectKey entry on the stack makes a
            // colon mandatory after it.
            if (c == ':') {
              stack.back() = Scope::ObjectValue;
              st = St::BeginValue;
              continue;
            }
            return std::unexpected(syntaxError(c, "after object key"));
          case Scope::ObjectValue:
            if (c == ',') {
              stack.back() = Scope::ObjectKey;
              st = St::BeginString;
              continue;
            }
            if (c == '}') {
              stack.pop_back();
              // Closing the outermost container ends the scan at once, and the bracket itself
              // belongs to the value, hence i + 1.
              if (stack.empty()) return i + 1;
              st = St::EndValue;
              continue;
            }
            return std::unexpected(syntaxError(c, "after object key:value pair"));
          case Scope::ArrayValue:
            if (c == ',') {
              st = St::BeginValue;
              continue;
            }
            if (c == ']') {
              stack.pop_back();
              if (stack.empty()) return i + 1;
              st = St::EndValue;
              continue;
            }
            return std::unexpected(syntaxError(c, "after array element"));
        }
        continue;
      case St::InString:
        // Runs of ordinary bytes are the bulk of most bodies.
        while (c >= 0x20 && c != '"' && c != '\\') {
          if (++i == n) goto at_eof;
          c = p[i];
        }
        if (c == '"') {
          st = St::EndValue;
          continue;
        }
        if (c == '\\') {
          st = St::InStringEsc;
          continue;
        }
        return std::unexpected(syntaxError(c, "in string literal"));
      case St::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st = St::InString;
            continue;
          case 'u':
            st = St::InStringEscU1;
            continue;
          default:
            return std::unexpected(syntaxError(c, "in string escape code"));
        }
      case St::InStringEscU1:
      case St::InStringEscU12:
      case St::InStringEscU123:
      case St::InStringEscU1234:
        if (!isHex(c))
          return std::unexpected(syntaxError(c, "in \\u hexadecimal character escape"));
        // Stepping by one relies on the four InStringEscU states being declared next to each other
        // in this order.
        st = st == St::InStringEscU1234 ? St::InString : St(static_cast<uint8_t>(st) + 1);
        continue;
      case St::Neg:
        if (c == '0') {
          st = St::Zero;
          continue;
        }
        if (c >= '1' && c <= '9') {
          st = St::One;
          continue;
        }
        return std::unexpected(syntaxError(c, "in numeric literal"));
      case St::One:
        // When digits run to the end of input, st is still One, which at_eof accepts as a complete
        // number.
        while (isDigit(c)) {
          if (++i == n) goto at_eof;
          c = p[i];
        }
        goto zero;
      case St::Zero:
      zero:
        // No digit is accepted here, so a leading zero stands alone: in "[01]" the 1 reaches
        // end_value and is refused there.
        if (c == '.') {
          st = St::Dot;
          continue;
        }
        if (c == 'e' || c == 'E') {
          st = St::E;
          continue;
        }
        goto end_value;
      case St::Dot:
        if (isDigit(c)) {
          st = St::Dot0;
          continue;
        }
        return std::unexpected(syntaxError(c, "after decimal point in numeric literal"));
      case St::Dot0:
        if (isDigit(c)) continue;
        if (c == 'e' || c == 'E') {
          st = St::E;
          continue;
        }
        goto end_value;
      case St::E:
        if (c == '+' || c == '-') {
          st = St::ESign;
          continue;
        }
        // The sign is optional, so a byte that is no sign is tested at once as the first exponent
        // digit. At least one digit is required: "1e" and "1e+" do not pass.
        goto e_sign;
      case St::ESign:
      e_sign:
        if (isDigit(c)) {
          st = St::E0;
          continue;
        }
        return std::unexpected(syntaxError(c, "in exponent of numeric literal"));
      case St::E0:
        if (isDigit(c)) continue;
        goto end_value;
      case St::T:
        if (literal(c, 'r', St::Tr)) continue;
        return std::unexpected(syntaxError(c, "in literal true (expecting 'r')"));
      case St::Tr:
        if (literal(c, 'u', St::Tru)) continue;
        return std::unexpected(syntaxError(c, "in literal true (expecting 'u')"));
      case St::Tru:
        if (literal(c, 'e', St::EndValue)) continue;
        return std::unexpected(syntaxError(c, "in literal true (expecting 'e')"));
      case St::F:
        if (literal(c, 'a', St::Fa)) continue;
        return std::unexpected(syntaxError(c, "in literal false (expecting 'a')"));
      case St::Fa:
        if (literal(c, 'l', St::Fal)) continue;
        return std::unexpected(syntaxError(c, "in literal false (expecting 'l')"));
      case St::Fal:
        if (literal(c, 's', St::Fals)) continue;
        return std::unexpected(syntaxError(c, "in literal false (expecting 's')"));
      case St::Fals:
        if (literal(c, 'e', St::EndValue)) continue;
        return std::unexpected(syntaxError(c, "in literal false (expecting 'e')"));
      case St::N:
        if (literal(c, 'u', St::Nu)) continue;
        return std::unexpected(syntaxError(c, "in literal null (expecting 'u')"));
      case St::Nu:
        if (literal(c, 'l', St::Nul)) continue;
        return std::unexpected(syntaxError(c, "in literal null (expecting 'l')"));
      case St::Nul:
        if (literal(c, 'l', St::EndValue)) continue;
        return std::unexpected(syntaxError(c, "in literal null (expecting 'l')"));
    }
  }

at_eof:
  // The end of input completes a top-level scalar only where a blank would.
  if (stack.empty()) {
    switch (st) {
      case St::BeginValue:
        // Empty or all-blank input gets this distinct text, so a caller can tell it from a value
        // that was cut short.
        return std::unexpected(std::string("EOF"));
      case St::EndValue:
      case St::Zero:
      case St::One:
      case St::Dot0:
      case St::E0:
        return n;
      default:
        break;
    }
  }
  return std::unexpected(std::string("unexpected EOF"));
}

// Needs a byte that isHex accepts. The tests work because digits precede capitals and capitals
// precede small letters in ASCII: 'F' gives 70 - 65 + 10 = 15.
unsigned hexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads the four hex digits of a \u escape whose backslash is at `p[i]`, or -1 when there
// is no complete \u escape there.
long readU4(const unsigned char* p, size_t i, size_t end) {
  if (i + 6 > end || p[i] != '\\' || p[i + 1] != 'u') return -1;
  long r = 0;
  for (size_t k = 2; k < 6; ++k) {
    if (!isHex(p[i + k])) return -1;
    r = r * 16 + hexValue(p[i + k]);
  }
  return r;
}

// Decodes the string literal whose opening quote is at `i` (syntax already checked) and
// returns the offset past its closing quote.
size_t decodeString(const unsigned char* p, size_t i, size_t end, std::string& out) {
  ++i;
  size_t run = i;  // start of the pending run of bytes copied unchanged
  // No test against end is needed, since the scan found the closing quote. An escaped quote is
  // stepped over together with its backslash and so is not mistaken for it.
  for (;;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Valid sequences stay in the run; each invalid byte becomes U+FFFD.
      char32_t r;
      const size_t len = DecodeRune(p + i, end - i, r);
      if (len != 0) {
        i += len;
        continue;
      }
      // The pending run goes out before the replacement to keep the order: the bytes a, 0xFF, b
      // become a, U+FFFD, b.
      out.append(reinterpret_cast<const char*>(p + run), i - run);
      AppendRune(out, kReplacementChar);
      run = ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + run), i - run);
    if (c == '"') return i + 1;
    // A backslash: the scan rejected control characters.
    const unsigned char e = p[i + 1];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r = static_cast<char32_t>(readU4(p, i, end));
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
          const long r2 = readU4(p, i, end);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
            i += 6;
          } else {
            r = kReplacementChar;
          }
        }
        AppendRune(out, r);
        run = i;
        continue;
      }
      default:
        out += char(e);
        break;  // \" \\ \/
    }
    i += 2;
    run = i;
  }
}

// Has no end limit, so call it only where a non-blank byte is known to lie ahead.
inline size_t skipSpace(const unsigned char* p, size_t i) {
  while (isSpace(p[i])) ++i;
  return i;
}

// Builds the tree of a value whose syntax scanFirst accepted, without recursion so that
// deep nesting cannot exhaust the stack.
Value build(std::string_view input, size_t end) {
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  Value root;
  // Containers still being filled, outermost first. Each one after the first is the last element
  // of the one before it. A container gains an element only once its previous element is complete
  // and off this stack, so growth that moves elements cannot leave a dangling pointer here or in
  // target.
  std::vector<Value*> open;
  Value* target = &root;
  size_t i = 0;

  // Expects i at or before a key and leaves it past the colon, with target on the new member's
  // value. Members are appended without a lookup, so duplicate keys are all kept in input order.
  auto readKey = [&](Value* obj) {
    i = skipSpace(p, i);
    std::string key;
    i = decodeString(p, i, end, key);
    i = skipSpace(p, i) + 1;  // ':'
    obj->members.emplace_back(std::move(key), Value{});
    target = &obj->members.back().second;
  };

  for (;;) {
    i = skipSpace(p, i);
    const unsigned char c = p[i];
    switch (c) {
      case '{':
        target->kind = Value::Kind::Object;
        i = skipSpace(p, i + 1);
        // An empty container is not pushed: it counts as complete at once, just like a scalar.
        if (p[i] == '}') {
          ++i;
          break;
        }
        open.push_back(target);
        readKey(target);
        continue;
      case '[':
        target->kind = Value::Kind::Array;
        i = skipSpace(p, i + 1);
        if (p[i] == ']') {
          ++i;
          break;
        }
        open.push_back(target);
        target->items.emplace_back();
        target = &target->items.back();
        continue;
      case '"':
        target->kind = Value::Kind::String;
        i = decodeString(p, i, end, target->text);
        break;
      case 't':
        target->kind = Value::Kind::Bool;
        target->boolean = true;
        i += 4;
        break;
      case 'f':
        // Nothing is stored in boolean here, so false relies on what a new Value holds.
        target->kind = Value::Kind::Bool;
        i += 5;
        break;
      case 'n':
        target->kind = Value::Kind::Null;
        i += 4;
        break;
      default: {
        const size_t start = i;
        // The limit matters for a top-level number: for "01" end is 1, so the text is "0" and not
        // "01". The digits are kept as written, with no conversion that could round or overflow.
        while (i < end && (isDigit(p[i]) || p[i] == '-' || p[i] == '+' || p[i] == '.' ||
                           p[i] == 'e' || p[i] == 'E')) {
          ++i;
        }
        target->kind = Value::Kind::Number;
        target->text.assign(input.data() + start, i - start);
        break;
      }
    }
    // A value is complete: close containers until one takes another element.
    for (;;) {
      // Must come before skipSpace: after a top-level scalar the input may be used up, and there
      // would be no byte to read.
      if (open.empty()) return root;
      Value* top = open.back();
      i = skipSpace(p, i);
      if (p[i++] == ',') {
        if (top->kind == Value::Kind::Array) {
          top->items.emplace_back();
          target = &top->items.back();
        } else {
          readKey(top);
        }
        break;
      }
      // The closed container is now itself a finished value, so the loop goes on with its parent:
      // in "[[1],2]" the first ']' pops the inner array and the comma then adds an element to the
      // outer one.
      open.pop_back();  // '}' or ']'
    }
  }
}

}  // namespace

// The end offset is not passed on, so the caller does not learn whether more text followed the
// value.
std::expected<Value, std::string> ParseFirst(std::string_view input) {
  auto end = scanFirst(input);
  if (!end) return std::unexpected(std::move(end.error()));
  return build(input, *end);
}

}  // namespace json
