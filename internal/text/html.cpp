#include "internal/text/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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

constexpr char32_t kReplacement = 0xFFFD;
// The longest reference looked for: "&" and ";" around a name or number.
constexpr size_t kMaxReferenceBytes = 40;
// Link texts longer than this are not compared with their address: it is added after them.
constexpr size_t kMaxComparedLinkText = 8192;
// Lists nested deeper than this number their items as the deepest one kept.
constexpr size_t kMaxListDepth = 64;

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
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Where `needle` (lower case) starts in `hay` compared without case, or npos.
size_t findNoCase(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const char first = needle[0];
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (lowerAscii(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && lowerAscii(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Where `needle` starts in `hay` from `from` on, or npos: in time linear in both, since
// both may be long.
size_t findLinear(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (from >= hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  std::vector<size_t> fail(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

std::optional<char32_t> namedEntity(std::string_view name) {
  static const std::unordered_map<std::string_view, char32_t> kByName = [] {
    std::unordered_map<std::string_view, char32_t> m;
    for (const auto& [n, c] : kEntities) m.emplace(n, c);
    return m;
  }();
  if (auto it = kByName.find(name); it != kByName.end()) return it->second;
  return std::nullopt;
}

// The character reference at the front of `in` ("&amp;", "&#39;", "&#x1F600;"): its
// decoded character and its length, or nothing when it is not one.
std::optional<std::pair<char32_t, size_t>> readReference(std::string_view in) {
  const size_t semi = in.substr(0, kMaxReferenceBytes + 1).find(';', 1);
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view body = in.substr(1, semi - 1);
  if (body.empty()) return std::nullopt;
  if (body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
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
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    return std::make_pair(c, semi + 1);
  }
  if (auto c = namedEntity(body)) return std::make_pair(*c, semi + 1);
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

// An address as it is shown: without the tabs and line ends that browsers drop from one,
// trimmed, and with blanks, controls and the characters that would end it in text escaped.
std::string cleanAddress(std::string_view href) {
  std::string out;
  for (char c : href) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
  }
  size_t start = 0;
  while (start < out.size() && static_cast<unsigned char>(out[start]) <= 0x20) ++start;
  size_t end = out.size();
  while (end > start && static_cast<unsigned char>(out[end - 1]) <= 0x20) --end;
  std::string shown;
  for (size_t i = start; i < end; ++i) {
    const auto u = static_cast<unsigned char>(out[i]);
    if (u <= 0x20 || u == 0x7F || out[i] == '<' || out[i] == '>' || out[i] == '"') {
      shown += fmt::format("%{:02X}", u);
    } else {
      shown += out[i];
    }
  }
  return shown;
}

// Compares the scheme without regard to case, on the first 8 bytes only, the length of the longer
// prefix. Relative addresses and other schemes give false, and the link is then shown by its text
// alone.
bool isHttpLink(std::string_view href) {
  const std::string lower = lowerAscii(href.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// An address without its scheme, a leading "www." and trailing slashes, for comparisons.
std::string_view addressCore(std::string_view s) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (s.size() >= scheme.size() && lowerAscii(s.substr(0, scheme.size())) == scheme) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  if (s.size() >= 4 && lowerAscii(s.substr(0, 4)) == "www.") s.remove_prefix(4);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Whether a link's text is its address cut short with ellipses ("host/…/b/b8/...",
// "…/b/b8/x.jpg"): every piece between them is found in the address in order, the first at
// its start unless the text starts with an ellipsis, and some piece looks like part of an
// address (holds a '/' or a '.').
bool isShortenedAddress(std::string_view text, std::string_view href) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  const bool has_ellipsis =
      text.find("...") != std::string_view::npos || text.find(kEllipsis) != std::string_view::npos;
  if (!has_ellipsis) return false;
  const std::string_view core_text = addressCore(text);
  const std::string_view core_href = addressCore(href);
  size_t at = 0;
  bool first = true;
  bool address_like = false;
  for (size_t i = 0; i <= core_text.size();) {
    size_t next = core_text.size();
    size_t skip = 0;
    for (std::string_view e : {std::string_view("..."), kEllipsis}) {
      const size_t found = core_text.find(e, i);
      if (found < next) {
        next = found;
        skip = e.size();
      }
    }
    const std::string_view piece = core_text.substr(i, next - i);
    if (!piece.empty()) {
      const size_t found = findLinear(core_href, piece, at);
      if (found == std::string_view::npos || (first && found != 0)) return false;
      at = found + piece.size();
      address_like = address_like || piece.find_first_of("/.") != std::string_view::npos;
    }
    first = false;
    if (skip == 0) break;
    i = next + skip;
  }
  return address_like;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // of <a>, decoded
  std::string src;   // of <img>, decoded
  std::optional<std::string> alt;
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
  const size_t name_start = i;
  while (i < in.size() && (isAsciiAlpha(in[i]) || isAsciiDigit(in[i]))) ++i;
  tag.name = lowerAscii(in.substr(name_start, i - name_start));
  while (i < in.size() && in[i] != '>') {
    if (isBlank(in[i]) || in[i] == '/') {
      ++i;
      continue;
    }
    const size_t attr_start = i;
    while (i < in.size() && !isBlank(in[i]) && in[i] != '=' && in[i] != '>') ++i;
    const std::string attr = lowerAscii(in.substr(attr_start, i - attr_start));
    while (i < in.size() && isBlank(in[i])) ++i;
    if (i >= in.size() || in[i] != '=') continue;
    ++i;
    while (i < in.size() && isBlank(in[i])) ++i;
    std::string_view value;
    if (i < in.size() && (in[i] == '"' || in[i] == '\'')) {
      const char quote = in[i++];
      const size_t end = std::min(in.find(quote, i), in.size());
      value = in.substr(i, end - i);
      i = std::min(end + 1, in.size());
    } else {
      const size_t start = i;
      while (i < in.size() && !isBlank(in[i]) && in[i] != '>') ++i;
      value = in.substr(start, i - start);
    }
    if (tag.name == "a" && attr == "href") tag.href = decodeReferences(value);
    if (tag.name == "img" && attr == "src") tag.src = decodeReferences(value);
    if (tag.name == "img" && attr == "alt") tag.alt = decodeReferences(value);
  }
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

// Collects the text with its breaks and blanks: both wait until the next character and
// only separate text, so none lands at the start or end, a line never starts or ends with
// a blank (outside <pre>), a run of blanks is one, and at most two line ends (one blank
// line) stand in a row.
class Output {
 public:
  // The edge of a block: at least `n` line ends before the next text.
  void Break(int n) {
    pending_ = std::max(pending_, n);
    blank_ = false;
  }
  // <br> or a line end of the text itself: one more line end.
  void LineBreak() {
    pending_ = std::min(pending_ + 1, 2);
    blank_ = false;
  }
  // The line ends waiting for the next text, taken away (to be given back with Break).
  int HoldBreaks() {
    const int n = pending_;
    pending_ = 0;
    return n;
  }
  bool BlankPending() const { return blank_; }
  // A blank that collapses with its neighbours.
  void Blank() {
    if (pending_ == 0) blank_ = true;
  }

  // A character of text other than a blank.
  void Char(char c) {
    flush();
    if (mark_wanted_) {
      mark_ = out_.size();
      mark_wanted_ = false;
    }
    out_ += c;
  }

  // A blank kept as written (inside <pre>); none at the start.
  void KeptBlank() {
    if (out_.empty()) return;
    Char(' ');
  }

  // Whether the text so far ends with what would open a tag if a letter followed.
  bool EndsLikeTagOpen() const {
    if (pending_ > 0 || blank_) return false;
    const std::string_view s(out_);
    return s.ends_with('<') || s.ends_with("</");
  }

  // Marks where the next character will go (the start of a link's text).
  void Mark() {
    mark_wanted_ = true;
    mark_ = std::string::npos;
  }
  // The text since the mark ("" when nothing came), and cutting the text back to it.
  std::string_view SinceMark() const {
    if (mark_wanted_ || mark_ >= out_.size()) return {};
    return std::string_view(out_).substr(mark_);
  }
  void CutToMark() {
    if (!mark_wanted_ && mark_ < out_.size()) out_.resize(mark_);
  }

  std::string Take() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return validUtf8(std::move(out_));
  }

 private:
  void flush() {
    if (out_.empty()) {
      pending_ = 0;
      blank_ = false;
      return;
    }
    if (pending_ > 0) {
      while (!out_.empty() && out_.back() == ' ') out_.pop_back();
      int trailing = 0;
      for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n' && trailing < 2; ++it)
        ++trailing;
      const int total = std::min(2, trailing + pending_);
      out_.append(static_cast<size_t>(std::max(0, total - trailing)), '\n');
      pending_ = 0;
    } else if (blank_ && out_.back() != ' ' && out_.back() != '\n') {
      out_ += ' ';
    }
    blank_ = false;
  }

  // The text with each byte that is not part of a well-formed UTF-8 sequence replaced.
  static std::string validUtf8(std::string s) {
    size_t i = 0;
    auto sequence = [&](size_t at) -> size_t {
      const auto b = static_cast<unsigned char>(s[at]);
      size_t n;
      char32_t c;
      if (b < 0x80) return 1;
      if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        c = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        c = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        c = b & 0x07;
      } else {
        return 0;
      }
      if (at + n > s.size()) return 0;
      for (size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[at + k]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
      }
      if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
          (c >= 0xD800 && c <= 0xDFFF))
        return 0;
      return n;
    };
    for (; i < s.size(); ++i) {
      const size_t n = sequence(i);
      if (n == 0) break;
      i += n - 1;
    }
    if (i == s.size()) return s;
    std::string out = s.substr(0, i);
    while (i < s.size()) {
      const size_t n = sequence(i);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
    }
    return out;
  }

  std::string out_;
  int pending_ = 0;
  bool blank_ = false;
  size_t mark_ = std::string::npos;
  bool mark_wanted_ = false;
};

class Converter {
 public:
  Converter(std::string_view html, Whitespace whitespace)
      : html_(html), collapse_(whitespace == Whitespace::kCollapse) {}

  std::string Run() {
    for (size_t i = 0; i < html_.size();) i = step(i);
    endLink();
    return out_.Take();
  }

 private:
  // Reads what starts at `i`; returns where the next thing starts.
  size_t step(size_t i) {
    const char c = html_[i];
    if (c == '<' && i + 1 < html_.size()) {
      const std::string_view rest = html_.substr(i);
      if (rest.starts_with("<!--")) {
        const size_t end = rest.find("-->", 4);
        return end == std::string_view::npos ? html_.size() : i + end + 3;
      }
      const char next = html_[i + 1];
      if (next == '!' || next == '?') {
        const size_t end = rest.find('>');
        return end == std::string_view::npos ? html_.size() : i + end + 1;
      }
      if (isAsciiAlpha(next) ||
          (next == '/' && i + 2 < html_.size() && isAsciiAlpha(html_[i + 2]))) {
        const Tag tag = readTag(rest);
        const size_t after = i + tag.length;
        if (!tag.closing && (tag.name == "script" || tag.name == "style")) {
          const size_t end = findNoCase(html_.substr(after), "</" + tag.name);
          return end == std::string_view::npos ? html_.size() : after + end;
        }
        onTag(tag);
        return after;
      }
    }
    if (c == '&') {
      if (auto ref = readReference(html_.substr(i))) {
        const size_t after = i + ref->second;
        if (ref->first < 0x80) {
          textChar(static_cast<char>(ref->first), i, after);
        } else if (ref->first == U'\u00A0') {
          blank();
        } else {
          std::string decoded;
          appendUtf8(decoded, ref->first);
          for (char d : decoded) textChar(d, i, after);
        }
        return after;
      }
    }
    if (c == '\r') {
      // CR LF and a lone CR are one line end.
      const size_t after = i + ((i + 1 < html_.size() && html_[i + 1] == '\n') ? 2 : 1);
      textChar('\n', i, after);
      return after;
    }
    textChar(c, i, i + 1);
    return i + 1;
  }

  // One character of the text, read from html_[from, to).
  void textChar(char c, size_t from, size_t to) {
    const bool pre = pre_depth_ > 0;
    // A referenced CR and the LF after it are one line end, as written ones are.
    const bool after_cr = after_cr_;
    after_cr_ = c == '\r';
    if (c == '\n' && after_cr) return;
    if (c == '\n' || c == '\r') {
      if (pre || !collapse_) {
        out_.LineBreak();
      } else {
        blank();
      }
    } else if (c == ' ' || c == '\t' || c == '\f') {
      if (pre) {
        for (int n = c == '\t' ? 4 : 1; n > 0; --n) out_.KeptBlank();
      } else {
        blank();
      }
    } else if (isControl(c)) {
      // Other control characters carry nothing readable (and do not join what they part).
      return;
    } else {
      // A '<' of the text and a letter after it, with a tag dropped between, must not read as
      // the tag they were kept apart from ("<<b>script>").
      if (from != text_end_ && opensTag(c) && out_.EndsLikeTagOpen()) out_.Blank();
      out_.Char(c);
    }
    text_end_ = to;
  }

  static bool opensTag(char c) { return isAsciiAlpha(c) || c == '/' || c == '!' || c == '?'; }

  void blank() { out_.Blank(); }

  // Text that the tags give (an image's alt text or address, a link's address).
  void givenText(std::string_view s) {
    for (char c : s) {
      if (isBlank(c) || isControl(c)) {
        if (isBlank(c)) blank();
        continue;
      }
      if (opensTag(c) && out_.EndsLikeTagOpen()) out_.Blank();
      out_.Char(c);
    }
    text_end_ = std::string_view::npos;
  }

  void onTag(const Tag& tag) {
    text_end_ = std::string_view::npos;
    if (tag.name == "pre") pre_depth_ = std::max(0, pre_depth_ + (tag.closing ? -1 : 1));
    if (tag.name == "a") {
      const bool ended = endLink();
      if (!tag.closing) {
        if (ended) blank();
        const std::string href = cleanAddress(tag.href);
        in_link_ = true;
        href_ = isHttpLink(href) ? href : std::string();
        out_.Mark();
      }
      return;
    }
    if (tag.name == "img" && !tag.closing) {
      std::string alt = tag.alt ? *tag.alt : std::string();
      if (alt.find_first_not_of(" \t\n\r\f") != std::string::npos) {
        givenText(alt);
      } else if (const std::string src = cleanAddress(tag.src); isHttpLink(src)) {
        blank();
        givenText(src);
        blank();
      }
      return;
    }
    if (tag.name == "ul" || tag.name == "ol") {
      if (tag.closing) {
        if (!lists_.empty()) lists_.pop_back();
      } else if (lists_.size() < kMaxListDepth) {
        lists_.push_back(tag.name == "ol" ? 1 : 0);
      }
    }
    if (const int n = breaksOf(tag.name); n > 0) {
      if (tag.name == "br") {
        out_.LineBreak();
      } else {
        out_.Break(n);
      }
    }
    if (tag.name == "li" && !tag.closing) {
      // A numbered list counts its items; any other item gets a dash.
      if (!lists_.empty() && lists_.back() > 0) {
        givenText(fmt::format("{}.", lists_.back()++));
      } else {
        givenText("-");
      }
      blank();
    }
  }

  // The end of a link: its address follows its text unless the text shows it already; a
  // text that is the address cut short becomes the address; a link without text shows it.
  // Whether it added anything.
  bool endLink() {
    if (!in_link_) return false;
    in_link_ = false;
    if (href_.empty()) return false;
    // The address goes right after the text, before the end of a block inside the link.
    const bool blank_after = out_.BlankPending();
    const int held = out_.HoldBreaks();
    bool added = true;
    const std::string_view text = out_.SinceMark();
    if (text.empty()) {
      blank();
      givenText(href_);
      blank();
    } else if (text.size() <= kMaxComparedLinkText &&
               (findLinear(text, href_) != std::string_view::npos ||
                addressCore(text) == addressCore(href_))) {
      // The text shows the address already.
      added = false;
    } else if (text.size() <= kMaxComparedLinkText && isShortenedAddress(text, href_)) {
      out_.CutToMark();
      givenText(href_);
    } else {
      blank();
      givenText("(");
      givenText(href_);
      givenText(")");
    }
    href_.clear();
    if (held > 0) {
      out_.Break(held);
    } else if (blank_after) {
      blank();
    }
    return added;
  }

  std::string_view html_;
  bool collapse_;
  Output out_;
  int pre_depth_ = 0;
  bool in_link_ = false;
  bool after_cr_ = false;
  std::string href_;
  std::vector<int> lists_;  // per open list: the next number of an <ol>, 0 for an <ul>
  size_t text_end_ = std::string_view::npos;  // where the last character of the text ended
};

}  // namespace

std::string HtmlToText(std::string_view html, Whitespace whitespace) {
  return Converter(html, whitespace).Run();
}

}  // namespace text
