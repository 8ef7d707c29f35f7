#pragma once

#include <string>
#include <string_view>

// Comment and micro-post Markdown (CommonMark), rendered by walking libcmark's tree: nothing of
// the source reaches the HTML except as escaped text or an allowed link. Raw HTML is shown as
// the text that was typed; links are kept only for http, https and mailto addresses and carry
// rel="nofollow ugc noopener"; an image becomes a link to its address with its description as
// the link text, so no picture is loaded; headings are demoted (# is h4, the rest h5 and h6).
// Time and memory are linear in the source: cmark parses in linear time and the walk keeps no
// recursion, so deep nesting costs no stack.
namespace text {

std::string RenderMarkdown(std::string_view source);

// The same text without markup, for plain-text e-mails: paragraphs and blocks apart by a blank
// line, a link's address in angle brackets after its text.
std::string MarkdownPlainText(std::string_view source);

}  // namespace text
