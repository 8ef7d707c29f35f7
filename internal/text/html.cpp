/*
 * Turns HTML into plain text in one pass from left to right, without building a tree. HtmlToText
 * looks at the byte at hand and decides whether it starts markup, a character reference, a blank
 * or ordinary text; readTag and readReference report how far to move on. Whatever is to be shown
 * goes through the emit step into one Output, which holds line breaks back until more text comes.
 * Block tags ask for those breaks through breaksOf, and a link's address is written when the link
 * closes.
 */
#include "internal/text/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace text {
namespace {

// The named references that comment text uses in practice; others stay as written.
constexpr std::pair<std::string_view, char32_t> kEntities[] = {
    {"amp", U'&'},       {"lt", U'<'},        {"gt", U'>'},        {"quot", U'"'},
    {"apos", U'\''},     {"nbsp", U' '},      {"hellip", U'…'},    {"mdash", U'—'},
    {"ndash", U'–'},     {"lsquo", U'‘'},     {"rsquo", U'’'},     {"sbquo", U'‚'},
    {"ldquo", U'“'},     {"rdquo", U'”'},     {"bdquo", U'„'},     {"laquo", U'«'},
    {"raquo", U'»'},     {"lsaquo", U'‹'},    {"rsaquo", U'›'},    {"bull", U'•'},
    {"middot", U'·'},    {"copy", U'©'},      {"reg", U'®'},       {"trade", U'™'},
    {"deg", U'°'},       {"plusmn", U'±'},    {"times", U'×'},     {"divide", U'÷'},
    {"euro", U'€'},      {"pound", U'£'},     {"yen", U'¥'},       {"cent", U'¢'},
    {"sect", U'§'},      {"para", U'¶'},      {"iexcl", U'¡'},     {"iquest", U'¿'},
    {"shy", U'\u00AD'},  {"zwj", U'\u200D'},  {"zwnj", U'\u200C'}, {"thinsp", U'\u2009'},
    {"ensp", U'\u2002'}, {"emsp", U'\u2003'}, {"frac12", U'½'},    {"frac14", U'¼'},
    {"frac34", U'¾'},    {"agrave", U'à'},    {"aacute", U'á'},    {"acirc", U'â'},
    {"atilde", U'ã'},    {"auml", U'ä'},      {"aring", U'å'},     {"aelig", U'æ'},
    {"ccedil", U'ç'},    {"egrave", U'è'},    {"eacute", U'é'},    {"ecirc", U'ê'},
    {"euml", U'ë'},      {"igrave", U'ì'},    {"iacute", U'í'},    {"icirc", U'î'},
    {"iuml", U'ï'},      {"ntilde", U'ñ'},    {"ograve", U'ò'},    {"oacute", U'ó'},
    {"ocirc", U'ô'},     {"otilde", U'õ'},    {"ouml", U'ö'},      {"oslash", U'ø'},
    {"ugrave", U'ù'},    {"uacute", U'ú'},    {"ucirc", U'û'},     {"uuml", U'ü'},
    {"yacute", U'ý'},    {"yuml", U'ÿ'},      {"szlig", U'ß'},     {"Agrave", U'À'},
    {"Aacute", U'Á'},    {"Acirc", U'Â'},     {"Atilde", U'Ã'},    {"Auml", U'Ä'},
    {"Aring", U'Å'},     {"AElig", U'Æ'},     {"Ccedil", U'Ç'},    {"Egrave", U'È'},
    {"Eacute", U'É'},    {"Ecirc", U'Ê'},     {"Euml", U'Ë'},      {"Igrave", U'Ì'},
    {"Iacute", U'Í'},    {"Icirc", U'Î'},     {"Iuml", U'Ï'},      {"Ntilde", U'Ñ'},
    {"Ograve", U'Ò'},    {"Oacute", U'Ó'},    {"Ocirc", U'Ô'},     {"Otilde", U'Õ'},
    {"Ouml", U'Ö'},      {"Oslash", U'Ø'},    {"Ugrave", U'Ù'},    {"Uacute", U'Ú'},
    {"Ucirc", U'Û'},     {"Uuml", U'Ü'},      {"Yacute", U'Ý'},    {"oelig", U'œ'},
    {"OElig", U'Œ'},     {"scaron", U'š'},    {"Scaron", U'Š'},    {"hearts", U'♥'},
    {"larr", U'←'},      {"rarr", U'→'},      {"uarr", U'↑'},      {"darr", U'↓'},
};

// The character written in place of a numeric reference that names no valid code point.
constexpr char32_t kReplacement = 0xFFFD;

// Appends one to four bytes, the lead byte first and then six bits per following byte. U+20AC
// gives 0xE2 (top bits 2), 0x82 (middle bits 0x02) and 0xAC (low bits 0x2C). The caller must pass
// no surrogate and nothing above 0x10FFFF; readReference has replaced both by then.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// The character reference at the front of `in` ("&amp;", "&#39;", "&#x1F600;"): its
// decoded character and its length, or nothing when it is not one.
std::optional<std::pair<char32_t, size_t>> readReference(std::string_view in) {
  // The search starts behind the '&', so `semi` is also the length of the name plus one. In
  // "&#39;" it is 4, the body is "#39" and the reported length is 5. With the limit of 40 a body
  // has at most 39 characters.
  const size_t semi = in.find(';', 1);
  if (semi == std::string_view::npos || semi > 40) return std::nullopt;
  const std::string_view body = in.substr(1, semi - 1);
  if (body.empty()) return std::nullopt;
  if (body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits are the most that cannot overflow `value`: eight hex digits fill its 32 bits
    // exactly, and eight decimal ones reach 99,999,999. Leading zeros count towards the limit.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      uint32_t d;
      if (isAsciiDigit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') {
        d = static_cast<uint32_t>(lowerAscii(c) - 'a' + 10);
      } else {
        return std::nullopt;
      }
      value = value * (hex ? 16 : 10) + d;
    }
    char32_t c = value;
    // Zero, surrogates and values above 0x10FFFF still count as references and are consumed, but
    // they read as the replacement character, so appendUtf8 gets only code points it can encode.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    return std::make_pair(c, semi + 1);
  }
  // The comparison keeps case, since "Agrave" and "agrave" are different letters. An unknown name
  // gives nothing, and the callers then treat the '&' as an ordinary character.
  for (const auto& [name, c] : kEntities) {
    if (name == body) return std::make_pair(c, semi + 1);
  }
  return std::nullopt;
}

// Decodes the character references of an attribute value.
std::string decodeReferences(std::string_view in) {
  std::string out;
  // The index moves by the whole reference after a hit, so decoded output is not read again:
  // "&amp;lt;" becomes "&lt;" and stays that way.
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '&') {
      if (auto ref = readReference(in.substr(i))) {
        appendUtf8(out, ref->first);
        i += ref->second;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // of <a>, decoded
  // Bytes from the '<' through the '>', or to the end of the input; the caller advances by it.
  size_t length = 0;
};

// The tag at the front of `in`, which starts with '<' followed by a letter or '/'.
// A tag without its closing '>' runs to the end of the text.
Tag readTag(std::string_view in) {
  Tag tag;
  size_t i = 1;
  if (i < in.size() && in[i] == '/') {
    tag.closing = true;
    ++i;
  }
  // Digits belong to the name so that "h1" to "h6" are told apart. The name ends at the first
  // other character: "br/" gives "br", and the slash is skipped by the attribute loop.
  const size_t name_start = i;
  while (i < in.size() && (isAsciiAlpha(in[i]) || isAsciiDigit(in[i]))) ++i;
  tag.name = lowerAscii(in.substr(name_start, i - name_start));
  // Each turn consumes at least one character: a blank or slash, an attribute name, or the '='
  // itself when no name stands before it. That is what ends the loop on malformed tags.
  while (i < in.size() && in[i] != '>') {
    if (isBlank(in[i]) || in[i] == '/') {
      ++i;
      continue;
    }
    const size_t attr_start = i;
    while (i < in.size() && !isBlank(in[i]) && in[i] != '=' && in[i] != '>') ++i;
    const std::string attr = lowerAscii(in.substr(attr_start, i - attr_start));
    while (i < in.size() && isBlank(in[i])) ++i;
    // An attribute without a value, such as "disabled". The blanks after it are already consumed,
    // so the next turn starts at the next attribute or at '>'.
    if (i >= in.size() || in[i] != '=') continue;
    ++i;
    while (i < in.size() && isBlank(in[i])) ++i;
    std::string_view value;
    if (i < in.size() && (in[i] == '"' || in[i] == '\'')) {
      const char quote = in[i++];
      // Inside quotes a '>' belongs to the value and does not end the tag. When the closing quote
      // is missing, find gives npos, and both limits bring the value and the index to the end of
      // the input.
      const size_t end = std::min(in.find(quote, i), in.size());
      value = in.substr(i, end - i);
      i = std::min(end + 1, in.size());
    } else {
      const size_t start = i;
      while (i < in.size() && !isBlank(in[i]) && in[i] != '>') ++i;
      value = in.substr(start, i - start);
    }
    // A repeated href overwrites the one before it. Decoding happens here, so an address written
    // with "&amp;" is compared and printed with a plain '&'.
    if (tag.name == "a" && attr == "href") tag.href = decodeReferences(value);
  }
  // Adds the '>' when there is one; at the end of the input the limit keeps the length within
  // `in`.
  tag.length = std::min(i + 1, in.size());
  return tag;
}

// How many line breaks the start or end of an element stands for.
int breaksOf(const std::string& name) {
  static constexpr std::string_view kParagraphs[] = {
      "p",       "div",   "blockquote", "pre",    "ul",     "ol",     "dl", "table",
      "h1",      "h2",    "h3",         "h4",     "h5",     "h6",     "hr", "section",
      "article", "aside", "header",     "footer", "figure", "address"};
  static constexpr std::string_view kLines[] = {"br", "li", "dt", "dd", "tr"};
  if (std::ranges::find(kParagraphs, name) != std::end(kParagraphs)) return 2;
  if (std::ranges::find(kLines, name) != std::end(kLines)) return 1;
  return 0;
}

// Collects the text with its breaks: breaks only separate text, so none lands at the start
// or end, and at most two line ends (one blank line) stand in a row.
class Output {
 public:
  explicit Output(bool collapse) : collapse_(collapse) {}

  // The edge of a block: at least `n` line ends before the next text.
  void Break(int n) { pending_ = std::max(pending_, n); }
  // <br> or a line end of the text itself: one more line end.
  void LineBreak() { pending_ = std::min(pending_ + 1, 2); }

  void Char(char c) {
    const bool blank = c == ' ' || c == '\t';
    if (pending_ > 0) {
      // The break stays pending here, so it is still written before the first character that
      // shows.
      if (blank && collapse_) return;  // a blank right after a break shows as nothing
      flushBreaks();
    }
    // Checked after the flush, because breaks ahead of the first text are dropped and leave the
    // output empty. The text therefore does not start with a blank or tab, even when blanks are
    // kept.
    if (out_.empty() && blank) return;
    out_ += c;
  }

  // Inside <pre> blanks after a break are kept.
  void SetCollapse(bool on) { collapse_ = on; }

  size_t size() const { return out_.size(); }
  std::string_view Since(size_t at) const { return std::string_view(out_).substr(at); }

  std::string Take() {
    trimBlanks();
    return std::move(out_);
  }

 private:
  void trimBlanks() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
  }

  void flushBreaks() {
    const int n = pending_;
    pending_ = 0;
    // Nothing stands before these breaks, so they are forgotten; `pending_` is already zero and
    // they do not come back.
    if (out_.empty()) return;
    trimBlanks();
    // Line ends can already be in the text through a reference such as "&#10;", which arrives as a
    // character. They count towards the two: with one present and 2 pending, the total is 2 and
    // one is added. With three present the difference is negative and nothing is added.
    int trailing = 0;
    for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++trailing;
    const int total = std::min(2, trailing + n);
    out_.append(static_cast<size_t>(std::max(0, total - trailing)), '\n');
  }

  std::string out_;
  // Line ends owed before the next character, from 0 to 2. They are written only when text
  // follows, so those left over at the end are not part of what Take returns.
  int pending_ = 0;
  bool collapse_;
};

// Compares the scheme without regard to case, on the first 8 bytes only, the length of the longer
// prefix. Relative addresses and other schemes give false, and the link is then shown by its text
// alone.
bool isHttpLink(std::string_view href) {
  const std::string lower = lowerAscii(href.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

// Traced with kCollapse, "<p>Hi</p> <p>a &lt; b</p>" runs so: the first break is dropped because
// nothing precedes it, "Hi" is written, the blank between the paragraphs is discarded by the next
// tag, and 'a' flushes two line ends. The result is "Hi", a blank line, and "a < b".
std::string HtmlToText(std::string_view html, Whitespace whitespace) {
  const bool collapse = whitespace == Whitespace::kCollapse;
  Output out(collapse);
  int pre_depth = 0;
  bool blank_pending = false;  // a collapsed run of blanks waits for the next character
  std::string skip_until;      // "</script" or "</style" while inside one
  // Address of the open link, empty when there is none or when it is not to be shown.
  std::string href;
  size_t link_start = 0;

  auto emit = [&](char c) {
    // The blank goes out only once a character follows it, so a run at the end of the text leaves
    // nothing behind. Output may still drop it right after a break.
    if (blank_pending) {
      out.Char(' ');
      blank_pending = false;
    }
    out.Char(c);
  };

  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (!skip_until.empty()) {
      // Lowered for the search so that "</SCRIPT" ends the element too. The index stops on the
      // '<', and the closing tag is then read like any other. Without a closing tag the rest of
      // the input is dropped.
      const size_t end = lowerAscii(html.substr(i)).find(skip_until);
      if (end == std::string::npos) break;
      i += end;
      skip_until.clear();
      continue;
    }
    if (c == '<' && i + 1 < html.size()) {
      const std::string_view rest = html.substr(i);
      if (rest.starts_with("<!--")) {
        // Comments are tested before the general "<!" case, since they may hold a '>' that does
        // not end them. One that is not closed swallows the rest of the input.
        const size_t end = rest.find("-->", 4);
        i = end == std::string_view::npos ? html.size() : i + end + 3;
        continue;
      }
      const char next = html[i + 1];
      if (next == '!' || next == '?') {
        const size_t end = rest.find('>');
        i = end == std::string_view::npos ? html.size() : i + end + 1;
        continue;
      }
      // Only a letter, or a slash and a letter, makes a tag. In "a <3 b" the test fails, and the
      // '<' falls through to the ordinary output below.
      if (isAsciiAlpha(next) || (next == '/' && i + 2 < html.size() && isAsciiAlpha(html[i + 2]))) {
        const Tag tag = readTag(rest);
        i += tag.length;
        if (!tag.closing && (tag.name == "script" || tag.name == "style")) {
          // The '>' is left out so that "</script >" with a blank also ends the element.
          skip_until = "</" + tag.name;
          continue;
        }
        if (tag.name == "pre") {
          // Depth is counted for nested elements, and the lower limit keeps a stray "</pre>" from
          // making a later "<pre>" count as closed. The tag goes on to breaksOf, as it is a block
          // as well.
          pre_depth = std::max(0, pre_depth + (tag.closing ? -1 : 1));
          out.SetCollapse(collapse && pre_depth == 0);
        }
        if (tag.name == "a") {
          if (!tag.closing) {
            href = isHttpLink(tag.href) ? tag.href : std::string();
            link_start = out.size();
          } else if (!href.empty()) {
            // The address is left out when the link text already contains it letter for letter.
            // Otherwise a link reading "site" becomes "site (address)".
            if (out.Since(link_start).find(href) == std::string_view::npos) {
              // A link that produced no text, such as one around an image, gets no separating
              // blank of its own.
              if (out.size() > link_start) emit(' ');
              emit('(');
              for (char h : href) emit(h);
              emit(')');
            }
            href.clear();
          }
          continue;
        }
        if (const int n = breaksOf(tag.name); n > 0) {
          // Blanks before a block edge or "<br>" would only trail on the line, so the waiting one
          // is dropped. Inline tags do not come here and keep it, as "a <b>b</b>" needs.
          blank_pending = false;
          if (tag.name == "br") {
            // Consecutive "<br>" add up, two of them giving a blank line, while block edges that
            // meet do not.
            out.LineBreak();
          } else {
            out.Break(n);
          }
        }
        continue;
      }
    }
    if (c == '&') {
      if (auto ref = readReference(html.substr(i))) {
        std::string decoded;
        appendUtf8(decoded, ref->first);
        // Sent straight to the output and not back through the loop, so a decoded '<' is text and
        // cannot start a tag. A character of several bytes is passed on byte by byte.
        for (char d : decoded) emit(d);
        i += ref->second;
        continue;
      }
    }
    if (c == '\r') {
      // CR LF and a lone CR are one line end.
      i += (i + 1 < html.size() && html[i + 1] == '\n') ? 2 : 1;
      if (collapse && pre_depth == 0) {
        blank_pending = true;
      } else {
        blank_pending = false;
        out.LineBreak();
      }
      continue;
    }
    if (isBlank(c)) {
      ++i;
      if (collapse && pre_depth == 0) {
        // Line ends of kept text count like "<br>", so an empty line in the source survives as one
        // blank line, and longer gaps shrink to that.
        blank_pending = true;
      } else if (c == '\n') {
        blank_pending = false;
        out.LineBreak();
      } else {
        emit(c == '\f' ? ' ' : c);
      }
      continue;
    }
    // Other control characters carry nothing readable.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    emit(c);
    ++i;
  }
  return out.Take();
}

}  // namespace text
