#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/json/writer.h"
#include "internal/models/time.h"

namespace models {

// Who an answer is for: the public form writes the owner-only fields as the empty text.
enum class Audience { Owner, Public };

// The member of a record that one column holds; the member's type says how the column is
// read, bound and written to JSON.
template <class T>
using Field = std::variant<uint64_t T::*, int64_t T::*, bool T::*, std::string T::*, Time T::*,
                           std::optional<uint64_t> T::*, std::optional<Time> T::*>;

// One column of a record's table, in table order.
template <class T>
struct Column {
  std::string_view name;  // column name in the table
  std::string_view json;  // JSON key; "" when the field is never written
  Field<T> field;
  bool secret = false;      // bound as redacted text, never shown in the statement log
  bool owner_only = false;  // written as "" in the public form
};

// Specialized beside each record: `kTable` and `kColumns`, the table's columns in order.
template <class T>
struct Descriptor;

// A record's times in RFC 3339 form; the text of the last one is kept, since a record's
// created_at and updated_at are most often the same instant.
class TimeTexts {
 public:
  std::string_view Of(const Time& t) {
    if (len_ == 0 || !(t == last_)) {
      last_ = t;
      len_ = FormatRFC3339To(t, text_);
    }
    return std::string_view(text_, len_);
  }

 private:
  Time last_;
  size_t len_ = 0;
  char text_[kMaxTimeText];
};

// Writes the JSON keys of the record's written columns, in table order, without braces.
// The keys are the descriptors' names and times need no escaping (digits, "-", ":", "T",
// ".", "+", "Z"), so neither is scanned.
template <class T>
void WriteColumns(json::Writer& w, const T& record, Audience audience) {
  TimeTexts times;
  for (const Column<T>& c : Descriptor<T>::kColumns) {
    if (c.json.empty()) continue;
    w.PlainKey(c.json);
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, uint64_t>) {
            w.Uint(value);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            w.Int(value);
          } else if constexpr (std::is_same_v<V, bool>) {
            w.Bool(value);
          } else if constexpr (std::is_same_v<V, std::string>) {
            w.String(c.owner_only && audience == Audience::Public ? std::string_view{} : value);
          } else if constexpr (std::is_same_v<V, Time>) {
            w.PlainString(times.Of(value));
          } else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
            if (value) {
              w.Uint(*value);
            } else {
              w.Null();
            }
          } else {
            static_assert(std::is_same_v<V, std::optional<Time>>);
            if (value) {
              w.PlainString(times.Of(*value));
            } else {
              w.Null();
            }
          }
        },
        c.field);
  }
}

}  // namespace models
