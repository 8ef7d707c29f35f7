#pragma once

#include <string>
#include <string_view>

namespace text {

// How the blanks and line ends of the HTML's own text read.
enum class Whitespace {
  kCollapse,  // as a browser shows them: each run is one blank (inside <pre> they stay)
  kKeep,      // as written: line breaks in the text stay line breaks
};

// The plain text of an HTML fragment, such as a comment exported from another blog engine:
// tags are dropped (and the content of script and style with them), character references
// are decoded, the end of a paragraph or other block is a blank line, <br> and list items a
// line break. A link whose text does not show its http(s) address is followed by the address
// in parentheses. A '<' that starts no tag ("a <3 b") is text. Lines lose their trailing
// blanks, and the result has no leading or trailing blank lines and at most one blank line
// in a row. Invalid UTF-8 is passed through as it is.
std::string HtmlToText(std::string_view html, Whitespace whitespace);

}  // namespace text
