#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

inline constexpr std::string_view kRecordNotFound = "record not found";

// Why an operation failed: a kind the caller branches on and a text it answers or logs.
// A plain value; copies are independent and safe to hand to another thread.
struct Error {
  // NotFound: nothing matched. Constraint: a uniqueness or foreign-key rule refused a write.
  // Damaged: SQLite found the file corrupt or not a database at all. Invalid: input that does
  // not pass (a request body, a token). Other: anything else.
  enum class Code { NotFound, Constraint, Damaged, Invalid, Other };
  Code code = Code::Other;
  std::string message;  // "record not found", SQLite's text, or the answer's message

  bool IsNotFound() const { return code == Code::NotFound; }
  bool IsDamaged() const { return code == Code::Damaged; }
  static Error NotFound() { return {Code::NotFound, std::string(kRecordNotFound)}; }
  static Error Invalid(std::string message) { return {Code::Invalid, std::move(message)}; }

  // An error reads as its message where it is compared with a text or printed.
  friend bool operator==(const Error& e, std::string_view text) { return e.message == text; }
  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message; }
};

// The value of an operation that can fail, or its Error. A discarded Result does not compile
// (our targets build with -Werror): handle it, return it, or cast it to void with a comment
// saying why dropping it is right.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From the plain form the data layer returns.
  Result(Base plain) : Base(std::move(plain)) {}
};

}  // namespace utils
