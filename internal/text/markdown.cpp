/*
 * Turns Markdown into HTML or into plain text. Both public functions parse the source into a cmark
 * tree, hand its root to a writer made for that one call and free the tree once the writer has
 * returned its string. Each writer follows cmark's iterator and appends to its own buffer: nodes
 * with children arrive twice, on entry and on exit, while leaves such as text, code and breaks
 * arrive on entry alone. That is why the leaf cases write their whole output without looking at
 * `entering`.
 */
#include "internal/text/markdown.h"

#include <cmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/text/text.h"

namespace text {
namespace {

// Freeing the root frees the whole tree, so only the root may be held by such a pointer.
struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
// The iterator does not own the tree it walks; it is declared after the root's owner and so goes
// first.
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

constexpr std::string_view kLinkRel = "nofollow ugc noopener";
// Added to the source level and capped by kDeepestHeading: level 1 becomes 4, level 3 becomes 6,
// and level 6 stays 6 instead of 9.
constexpr int kHeadingShift = 3;
constexpr int kDeepestHeading = 6;

// Only `s` is folded, and only its ASCII letters, so `prefix` has to be given in lower case.
bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// cmark has already decoded entities and backslash escapes in the address, so the scheme is
// read as the browser would read it.
bool allowedURL(std::string_view url) {
  // A relative address has none of these prefixes and is therefore refused as well.
  return startsNoCase(url, "http://") || startsNoCase(url, "https://") ||
         startsNoCase(url, "mailto:");
}

// An attribute value: escaped, and any byte a URL does not carry as is percent-encoded.
void escapeURL(std::string& out, std::string_view url) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign is not in this list, so an address that already holds "%20" keeps it and is
    // not encoded twice, while a raw space becomes "%20". Bytes from 0x80 up pass unchanged.
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' ||
        c == '\\') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += ch;
    }
  }
}

// The view points into memory the node owns, so it must not outlive the tree. A null pointer is
// turned into an empty view because a string_view may not be built from null.
std::string_view literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view urlOf(cmark_node* node) {
  const char* s = cmark_node_get_url(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// A paragraph directly inside an item of a tight list is written without <p>.
bool tightParagraph(cmark_node* node) {
  // The tight flag belongs to the list, two levels above the paragraph: paragraph, item, list. A
  // paragraph in a quote inside the item has the quote as its parent and so keeps its own tags.
  cmark_node* item = cmark_node_parent(node);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

// The validation option makes cmark put U+FFFD in place of invalid UTF-8, so the writers read
// valid text. The caller owns the returned root.
cmark_node* parse(std::string_view source) {
  return cmark_parse_document(source.data(), source.size(),
                              CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8);
}

// Walks the tree once, writing each node on entry and exit. Links inside links (an image's
// description may hold one) are written as their text, so anchors never nest.
class HTMLWriter {
 public:
  std::string Render(cmark_node* root) {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      node(cmark_iter_get_node(iter.get()), ev == CMARK_EVENT_ENTER);
    }
    // A member is not moved on return by itself, hence the explicit move; it leaves the buffer
    // unspecified, so a writer serves one Render.
    return std::move(out_);
  }

 private:
  void node(cmark_node* n, bool entering) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += entering ? "<blockquote>\n" : "</blockquote>\n";
        break;
      case CMARK_NODE_LIST:
        list(n, entering);
        break;
      case CMARK_NODE_ITEM:
        out_ += entering ? "<li>" : "</li>\n";
        break;
      case CMARK_NODE_CODE_BLOCK:
        out_ += "<pre><code>";
        AppendEscapedHTML(out_, literal(n));
        out_ += "</code></pre>\n";
        break;
      case CMARK_NODE_HTML_BLOCK: {
        // Shown as the text that was typed, in a paragraph of its own.
        std::string_view typed = literal(n);
        while (typed.ends_with('\n')) typed.remove_suffix(1);
        out_ += "<p>";
        AppendEscapedHTML(out_, typed);
        out_ += "</p>\n";
        break;
      } break;
      case CMARK_NODE_PARAGRAPH:
        if (tightParagraph(n)) {
          // The line break parts the text from what follows in the same item, such as a nested
          // list; a lone paragraph leaves "<li>text</li>" on one line.
          if (!entering && cmark_node_next(n) != nullptr) out_ += '\n';
        } else {
          out_ += entering ? "<p>" : "</p>\n";
        }
        break;
      case CMARK_NODE_HEADING:
        heading(n, entering);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr />\n";
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        // Inline tags take the same path as text: a typed <b> comes out as &lt;b&gt;.
        AppendEscapedHTML(out_, literal(n));
        break;
      case CMARK_NODE_SOFTBREAK:
        out_ += '\n';
        break;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br />\n";
        break;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        AppendEscapedHTML(out_, literal(n));
        out_ += "</code>";
        break;
      case CMARK_NODE_EMPH:
        out_ += entering ? "<em>" : "</em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += entering ? "<strong>" : "</strong>";
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        link(n, entering);
        break;
      default:
        break;  // the document, custom blocks and inlines: nothing of their own
    }
  }

  void list(cmark_node* n, bool entering) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    if (!entering) {
      out_ += ordered ? "</ol>\n" : "</ul>\n";
      return;
    }
    if (!ordered) {
      out_ += "<ul>\n";
      return;
    }
    // A list that begins with "3." gets start="3"; a start of 1 is the HTML default and is left
    // out.
    const int start = cmark_node_get_list_start(n);
    out_ += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
  }

  void heading(cmark_node* n, bool entering) {
    const int level = std::min(cmark_node_get_heading_level(n) + kHeadingShift, kDeepestHeading);
    out_ += entering ? "<h" : "</h";
    // The cap at 6 keeps the level a single digit, which this character arithmetic depends on.
    out_ += static_cast<char>('0' + level);
    out_ += entering ? ">" : ">\n";
  }

  // An allowed address becomes an anchor (an image's too, its description as the text); any
  // other keeps only its text.
  void link(cmark_node* n, bool entering) {
    if (entering) {
      const bool anchor = open_links_ == 0 && allowedURL(urlOf(n));
      // Pushed for refused links too, so that every exit finds the entry of its own node. For an
      // image inside an allowed link the stack holds true, false; the image's exit pops false and
      // writes nothing, and the link's exit pops true and closes the anchor.
      anchors_.push_back(anchor);
      if (!anchor) return;
      ++open_links_;
      out_ += "<a href=\"";
      escapeURL(out_, urlOf(n));
      out_ += "\" rel=\"";
      out_ += kLinkRel;
      out_ += '"';
      const char* title = cmark_node_get_title(n);
      if (title != nullptr && *title != '\0') {
        out_ += " title=\"";
        AppendEscapedHTML(out_, title);
        out_ += '"';
      }
      out_ += '>';
      return;
    }
    // Entry and exit events nest, so the last entry belongs to the node now closing.
    const bool was_anchor = anchors_.back();
    anchors_.pop_back();
    if (!was_anchor) return;
    --open_links_;
    out_ += "</a>";
  }

  std::string out_;
  std::vector<bool> anchors_;  // per open link or image: whether it was written as an anchor
  // Stays 0 or 1, since an anchor is opened only while it is 0.
  int open_links_ = 0;
};

// Writes the plain text form. Blocks end themselves with line breaks on exit, and Render strips
// the line breaks left at the very end.
class TextWriter {
 public:
  std::string Render(cmark_node* root) {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      node(cmark_iter_get_node(iter.get()), ev == CMARK_EVENT_ENTER);
    }
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  // Tops the output up to one blank line: "a" gets two line breaks, "a" with one break gets one
  // more, and text that already ends in two, or an empty buffer, gets none. Calling it twice in a
  // row therefore adds nothing.
  void block() {
    if (!out_.empty() && !out_.ends_with("\n\n")) out_ += out_.ends_with('\n') ? "\n" : "\n\n";
  }

  void node(cmark_node* n, bool entering) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        if (entering) break;
        // The test looks only at parent and list, so a heading in a tight list also ends with a
        // single line break.
        if (tightParagraph(n)) {
          out_ += '\n';
        } else {
          block();
        }
        break;
      case CMARK_NODE_ITEM:
        // A tight paragraph has already ended its line; the break is added for an item without
        // one, such as an empty item.
        if (entering)
          out_ += "- ";
        else if (!out_.ends_with('\n'))
          out_ += '\n';
        break;
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        // A code block's literal normally ends with a line break already, so block() adds just the
        // second.
        out_ += literal(n);
        block();
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "---";
        block();
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        out_ += literal(n);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out_ += '\n';
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        // Done on exit because the link's text comes from its child nodes, which are written
        // between entry and exit.
        if (!entering && !urlOf(n).empty()) {
          out_ += " <";
          out_ += urlOf(n);
          out_ += '>';
        }
        break;
      default:
        break;
    }
  }

  std::string out_;
};

}  // namespace

std::string RenderMarkdown(std::string_view source) {
  std::unique_ptr<cmark_node, NodeFree> root(parse(source));
  // Without a tree the result is an empty string, which callers cannot tell from an empty source.
  if (!root) return {};
  return HTMLWriter().Render(root.get());
}

std::string MarkdownPlainText(std::string_view source) {
  std::unique_ptr<cmark_node, NodeFree> root(parse(source));
  if (!root) return {};
  return TextWriter().Render(root.get());
}

}  // namespace text
