#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Appends `s` as a JSON string literal (quotes included) with the answer escaping:
// \" \\ \n \r \t, other control characters as \u00xx (lowercase hex), < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Whether `s` is ASCII that AppendString writes unchanged between its quotes.
bool IsPlain(std::string_view s);

// Compact JSON writer. Commas are placed automatically; callers write keys and
// values in the order they want them to appear.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  // A key that needs no escaping (IsPlain; checked in debug builds), such as a record's
  // column key: written as Key writes it, without being scanned.
  Writer& PlainKey(std::string_view key);
  Writer& String(std::string_view value);
  // A text that needs no escaping (IsPlain; checked in debug builds), such as a formatted
  // time, written between quotes without being scanned: the bytes String would write.
  Writer& PlainString(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // Writes already-encoded JSON text as one value.
  Writer& Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::string has_items_;  // one entry per open container: 1 once it holds an item
  bool after_key_ = false;
};

// {"error":message}
std::string ErrorEnvelope(std::string_view message);
// {"message":message}
std::string MessageEnvelope(std::string_view message);

}  // namespace json
