#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// A decoded JSON value. Strings hold their decoded text (invalid UTF-8 replaced by
// U+FFFD); numbers hold their text exactly as written in the document.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, document order, duplicates kept

  // Declared here and defaulted below the type, so that compilers that define the implicit
  // members eagerly do not need the member pair type while it is still incomplete.
  Value() = default;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// The kind's name as decode errors spell it: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(Value::Kind kind);

// Reads the first JSON value of `input`; whatever follows it is not examined.
// Failures carry the decoder's texts: "EOF" (nothing but white space), "unexpected EOF"
// (input ends inside the value) or "invalid character 'c' <context>".
[[nodiscard]] std::expected<Value, std::string> ParseFirst(std::string_view input);

}  // namespace json
