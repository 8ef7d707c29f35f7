#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rules that keep one person to one name: which characters a user name, a nickname or an
// e-mail address may hold, and the folded form under which two of them count as the same.
namespace binding {

// What a field may hold beyond the common rules (no invisible or format character, no blank
// at either end).
enum class NameKind {
  kNickname,  // shown only: fullwidth forms and other blanks inside are allowed
  kLogin,     // a user name or an e-mail address: no fullwidth ASCII form, no blank but U+0020
};

// The 400 message for `value` of the JSON field `field`, or nullopt when it passes.
std::optional<std::string> NameProblem(std::string_view field, std::string_view value,
                                       NameKind kind);

// The form two names or addresses are compared in: ASCII letters in lower case, and the
// fullwidth ASCII forms (U+FF01 to U+FF5E) as the ASCII characters they stand for. It equals
// SQLite's lower() of any text without fullwidth forms, which is what a look-up compares it
// with.
std::string FoldName(std::string_view value);

// A stronger fold for finding look-alikes that are already stored: FoldName, without the
// invisible and format characters, every other blank as U+0020, blanks at either end cut.
std::string TwinKey(std::string_view value);

// Characters that show nothing or change how text around them is shown: controls, Unicode
// format characters (zero-width, bidirectional controls, tags), variation selectors and the
// fillers that render blank.
bool IsInvisible(char32_t r);
// Blanks other than those of IsInvisible: U+0020, no-break and the typographic spaces.
bool IsBlank(char32_t r);

}  // namespace binding
