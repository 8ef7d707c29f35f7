// Imports of Disqus and WordPress (WXR) exports.
//
// The file is read once, in pieces, each bounded in its markup tokens before expat sees it;
// each thread and comment goes into the staging tables of the import's connection as soon
// as its element ends, so memory does not grow with the file (SQLite keeps the staging
// tables in a temporary file). That transaction writes only TEMP tables and takes no lock on
// the database, and the file is checked whole in it. Then, in short transactions, the staged
// comments become accounts and comments oldest first (so that replies, listed by id, stay
// in time order), and every reply is hung under its top-most imported ancestor, since the
// list shows one level of replies. `import_sources` notes what each created record came
// from; a second import of the same file finds everything there and creates nothing, which
// also finishes an import that stopped while writing.

#include "cmd/admin/import_xml.h"

#include <expat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/admin/admin.h"
#include "internal/binding/names.h"
#include "internal/binding/requests.h"
#include "internal/database/guests.h"
#include "internal/database/imports.h"
#include "internal/database/schema.h"
#include "internal/database/session.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/text/html.h"

namespace admin {
namespace {

namespace fs = std::filesystem;
using database::DbError;
using database::StagedComment;
using database::StagedThread;
using database::Tx;

constexpr size_t kChunkBytes = 64 * 1024;
// A field longer than this is a damaged file, not a comment.
constexpr size_t kMaxFieldBytes = 1024 * 1024;
constexpr size_t kMaxUsernameChars = 50;
constexpr size_t kMinUsernameChars = 3;
constexpr size_t kMaxNicknameChars = 50;
// The server's bound on an account's e-mail address (in characters), as its requests
// validate it. A comment's text has the import's own bound, kImportedTextMaxBytes.
constexpr size_t kMaxEmailChars = 100;
// Skipped records named one by one in the report, per reason; past this many only counted.
constexpr int64_t kMaxListedSkips = 50;
// Threads of non-public posts named in the report; past this many only counted.
constexpr size_t kMaxListedHeld = 100;
// Deeper reply chains than this are a loop in the file's parent ids.
constexpr int kMaxAncestors = 100000;
// Comments known to lead to a top-level one, kept while the parents are checked and the
// replies hung; past this many the memory starts again (the walks only get slower).
constexpr size_t kMaxSoundIds = 1000000;
// The writing runs in short transactions, each of at most this many rows and about this
// long, so that the server's writes (which wait up to their busy timeout) go on between them.
constexpr int64_t kBatchRows = 500;
constexpr std::chrono::milliseconds kBatchTime{50};
// The pause after each batch. The file's write lock is not queued: a writer that waits for it
// polls, and one that takes it again at once after its commit would keep it for good.
constexpr std::chrono::milliseconds kBatchPause{10};
// Exports nest five elements deep; a file nested far deeper is not one, and its open
// elements would cost memory.
constexpr int kMaxDepth = 64;
constexpr char kNamespaceSeparator = '|';
constexpr std::string_view kPlaceholderDomain = database::kImportEmailDomain;

// --- small text helpers ---

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text, so it must not outlive that text. Callers that keep
// it wrap it in a std::string.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
// Two e-mail addresses that differ in the case of an accented letter therefore stay two different
// keys in userFor.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A name as one line: control characters and runs of blanks become one blank, trimmed.
std::string cleanName(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') {
      blank = true;
      continue;
    }
    // The blank is written only when a later character follows. Blanks at the start are dropped
    // because the output is still empty, blanks at the end because nothing follows them: "  Ann \t
    // Lee " becomes "Ann Lee".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Cuts only in front of a byte that starts a character, so no UTF-8 sequence is split. With a
// limit of 2, "héllo" gives "hé", which is three bytes: the third starting byte finds the count at
// 2 and the text ends before it.
std::string truncateChars(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max_chars)
      return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// A text of the file as an error message shows it: on one line, and cut after 60 characters
// with the statement log's marker (an id may be a megabyte long).
std::string shown(std::string_view s) {
  constexpr size_t kShownChars = 60;
  std::string out = truncateChars(s, kShownChars);
  const size_t cut = s.size() - out.size();
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (cut > 0) out += fmt::format("…(+{} bytes)", cut);
  return out;
}

// A text of the file on one line of a message, whole: its control characters (CR and LF
// among them) become blanks.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// The wp: namespace of a WordPress export, spelt with http or https: ".../export/1.2/".
bool isWordPressNamespace(std::string_view ns) {
  for (std::string_view prefix :
       {"http://wordpress.org/export/", "https://wordpress.org/export/"}) {
    if (!ns.starts_with(prefix)) continue;
    std::string_view version = ns.substr(prefix.size());
    if (!version.ends_with('/')) return false;
    version.remove_suffix(1);
    const size_t dot = version.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == version.size()) return false;
    for (size_t i = 0; i < version.size(); ++i) {
      if (i != dot && (version[i] < '0' || version[i] > '9')) return false;
    }
    return true;
  }
  return false;
}

bool isLater(const models::Time& a, const models::Time& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds > b.unix_seconds : a.nanos > b.nanos;
}

bool isTrue(std::string_view s) { return lowerAscii(trim(s)) == "true"; }

// The path of a link ("https://host/a/b?q#f" gives "/a/b"); a link without a scheme is
// taken as a path already.
std::string linkPath(std::string_view link) {
  link = trim(link);
  if (const size_t scheme = link.find("://"); scheme != std::string_view::npos) {
    link.remove_prefix(scheme + 3);
    const size_t slash = link.find_first_of("/?#");
    if (slash == std::string_view::npos || link[slash] != '/') return "/";
    link.remove_prefix(slash);
  }
  // When there is neither '?' nor '#', find_first_of returns npos and substr keeps the whole rest.
  // A link without a scheme comes straight here, so "/a/b?q" gives "/a/b".
  return std::string(link.substr(0, link.find_first_of("?#")));
}

// Trailing slashes go first, so "/2020/hello/" gives "hello" and not an empty segment. A path of
// slashes only gives an empty string.
std::string lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Turns a thread's link, or its slug, into the id under which its comments are stored. An empty
// result means that the rule found nothing. It is not refused here but staged as it is, and
// checkThreads reports it later, once a comment turns out to depend on it.
std::string postIdFor(PostIdRule rule, std::string_view link, std::string_view slug) {
  switch (rule) {
    case PostIdRule::kUrl:
      return std::string(trim(link));
    case PostIdRule::kSlug:
      // Only WordPressReader passes a slug. DisqusReader passes an empty one, so its threads take
      // the last segment of the link's path.
      if (!trim(slug).empty()) return std::string(trim(slug));
      return trim(link).empty() ? std::string() : lastSegment(linkPath(link));
    case PostIdRule::kPath:
    default:
      return trim(link).empty() ? std::string() : linkPath(link);
  }
}

std::string ruleText(PostIdRule rule, ExportFormat format) {
  switch (rule) {
    case PostIdRule::kUrl:
      return "each thread's link as written (--post-id url)";
    case PostIdRule::kSlug:
      return format == ExportFormat::kWordPress
                 ? "each post's name (wp:post_name), else the last segment of its link's path "
                   "(--post-id slug)"
                 : "the last segment of each thread's link's path (--post-id slug)";
    case PostIdRule::kPath:
    default:
      return "the path of each thread's link (--post-id path)";
  }
}

// An export's time (ISO 8601, or WordPress's "YYYY-MM-DD HH:MM:SS" in UTC) as the server
// stores its own: the same instant in the local zone.
std::optional<models::Time> parseTime(std::string_view text) {
  text = trim(text);
  // WordPress writes an all-zero date where it has none. That counts as no time, so stageComment
  // goes on to the fallback instead of storing a meaningless date.
  if (text.empty() || text.starts_with("0000-00-00")) return std::nullopt;
  const models::Time t = models::ParseStored(text);
  if (t.IsZero()) return std::nullopt;
  return models::InLocalZone(t);
}

// Gives the first `hex_chars` hex digits of the digest, at most 64. Each byte adds two digits, so
// the loop stops after half as many bytes as digits asked for: 16 digits use 8 bytes.
std::string sha256Hex(std::string_view data, size_t hex_chars) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size && out.size() < hex_chars; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out.substr(0, hex_chars);
}

// --- reading the XML ---

// What a reader of one export format does with the elements of the file. Names come
// without their namespace prefix; `ns` is the namespace URI ("" for none).
class FormatReader {
 public:
  virtual ~FormatReader() = default;
  // Attributes by local name.
  using Attrs = std::map<std::string, std::string, std::less<>>;
  // The root has depth 0, and End gets the same depth for the same element. `line` is where the
  // start tag was found; readers keep it for messages written after the element has ended.
  virtual void Start(int depth, std::string_view ns, std::string_view name, const Attrs& attrs,
                     int64_t line) = 0;
  // `text`: the element's text since its last child (its whole text for a leaf).
  virtual void End(int depth, std::string_view ns, std::string_view name, std::string& text) = 0;
};

// The longest markup token the reader lets expat see: a tag with its attributes, a comment,
// a processing instruction, a declaration or an entity reference. Expat (without reparse
// deferral) scans a token again from its start each time more of it arrives, so its time
// grows with the square of the token's size; a field the import keeps is at most
// kMaxFieldBytes anyway, and some room is left for the tag around it.
constexpr size_t kMaxTokenBytes = kMaxFieldBytes + 64 * 1024;

// Finds a markup token longer than kMaxTokenBytes before expat sees it. It follows the
// bytes as XML does, just enough to tell markup from text: tags (with quoted attribute
// values, which may hold '>'), comments, processing instructions, declarations (the
// document type's internal subset counted with it) and entity references; CDATA sections
// are text, which expat hands over in pieces. Lines are counted as expat counts them
// (CR LF, CR and LF each end one). UTF-16 files are read by code unit.
class TokenBound {
 public:
  // The line on which a token that grew past the bound started, once one did.
  std::optional<int64_t> Scan(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if (!encoding_known_) {
        detectEncoding(byte);
        if (!encoding_known_) continue;
        // Replays the bytes held while the encoding was unknown.
        const std::string held = std::move(head_);
        for (char c : held)
          if (feedByte(static_cast<unsigned char>(c))) return start_line_;
        continue;
      }
      if (feedByte(byte)) return start_line_;
    }
    return std::nullopt;
  }

  // What the token was, for the message ("a tag").
  std::string_view what() const {
    switch (kind_) {
      case Kind::kComment:
        return "a comment";
      case Kind::kPi:
        return "a processing instruction";
      case Kind::kDecl:
        return "a declaration";
      case Kind::kRef:
        return "an entity reference";
      case Kind::kTag:
      default:
        return "a tag";
    }
  }

 private:
  enum class State { kText, kRef, kLt, kBang, kTag, kQuote, kComment, kPi, kDecl, kCdata };
  enum class Kind { kTag, kComment, kPi, kDecl, kRef };

  // UTF-16 by its byte-order mark or by "<?" in it; anything else is read byte by byte
  // (UTF-8 and the other encodings expat knows agree with ASCII on markup).
  void detectEncoding(unsigned char byte) {
    head_ += static_cast<char>(byte);
    if (head_.size() < 2) return;
    const auto b0 = static_cast<unsigned char>(head_[0]);
    const auto b1 = static_cast<unsigned char>(head_[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == '<' && b1 == 0)) {
      unit_bytes_ = 2;
      big_endian_ = false;
    } else if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0 && b1 == '<')) {
      unit_bytes_ = 2;
      big_endian_ = true;
    }
    encoding_known_ = true;
  }

  // True once the current token is over the bound.
  bool feedByte(unsigned char byte) {
    if (unit_bytes_ == 1) return feed(byte, 1);
    if (!have_half_) {
      half_ = byte;
      have_half_ = true;
      return false;
    }
    have_half_ = false;
    const uint32_t unit =
        big_endian_ ? (uint32_t{half_} << 8 | byte) : (uint32_t{byte} << 8 | half_);
    return feed(unit, 2);
  }

  void startToken(Kind kind) {
    kind_ = kind;
    start_line_ = line_;
    length_ = 0;
  }

  bool feed(uint32_t c, size_t bytes) {
    if (c == '\r') {
      ++line_;
    } else if (c == '\n' && !after_cr_) {
      ++line_;
    }
    after_cr_ = c == '\r';
    if (state_ != State::kText && state_ != State::kCdata) {
      length_ += bytes;
      if (length_ > kMaxTokenBytes) return true;
    }
    switch (state_) {
      case State::kText:
        if (c == '<') {
          startToken(Kind::kTag);
          length_ = bytes;
          state_ = State::kLt;
        } else if (c == '&') {
          startToken(Kind::kRef);
          length_ = bytes;
          state_ = State::kRef;
        }
        break;
      case State::kRef:
        if (c == ';') {
          state_ = State::kText;
        } else if (c == '<') {  // not a reference after all: expat refuses the file
          startToken(Kind::kTag);
          length_ = bytes;
          state_ = State::kLt;
        }
        break;
      case State::kLt:
        if (c == '!') {
          state_ = State::kBang;
          match_.clear();
        } else if (c == '?') {
          kind_ = Kind::kPi;
          state_ = State::kPi;
          match_.clear();
        } else {
          state_ = State::kTag;
          return tag(c);
        }
        break;
      case State::kBang:
        // "<!--" opens a comment, "<![CDATA[" a CDATA section, anything else a declaration.
        match_ += static_cast<char>(c < 0x80 ? c : 0x80);
        if (match_ == "--") {
          kind_ = Kind::kComment;
          state_ = State::kComment;
          match_.clear();
        } else if (match_ == "[CDATA[") {
          state_ = State::kCdata;
          match_.clear();
        } else if (!std::string_view("--").starts_with(match_) &&
                   !std::string_view("[CDATA[").starts_with(match_)) {
          kind_ = Kind::kDecl;
          state_ = State::kDecl;
          subset_ = 0;
          quote_ = 0;
          window_.clear();
          subset_end_ = {};
          const std::string seen = std::move(match_);
          match_.clear();
          for (char s : seen) decl(static_cast<unsigned char>(s));
        }
        break;
      case State::kTag:
        return tag(c);
      case State::kQuote:
        if (c == quote_) state_ = State::kTag;
        break;
      case State::kComment:
        if (endsWith(c, "-->")) state_ = State::kText;
        break;
      case State::kPi:
        if (endsWith(c, "?>")) state_ = State::kText;
        break;
      case State::kCdata:
        if (endsWith(c, "]]>")) state_ = State::kText;
        break;
      case State::kDecl:
        decl(c);
        break;
    }
    return false;
  }

  bool tag(uint32_t c) {
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::kQuote;
    } else if (c == '>') {
      state_ = State::kText;
    }
    return false;
  }

  // A declaration ends at a '>' outside quotes and outside the document type's internal
  // subset ("[" ... "]"), whose comments and processing instructions may hold any quote.
  void decl(uint32_t c) {
    if (subset_ > 0 && quote_ == 0) {
      window_ += static_cast<char>(c < 0x80 ? c : 0x80);
      if (window_.size() > 4) window_.erase(0, window_.size() - 4);
      if (!subset_end_.empty()) {
        if (std::string_view(window_).ends_with(subset_end_)) subset_end_ = {};
        return;
      }
      if (window_ == "<!--") {
        subset_end_ = "-->";
        window_.clear();
        return;
      }
      if (std::string_view(window_).ends_with("<?")) {
        subset_end_ = "?>";
        window_.clear();
        return;
      }
    }
    if (quote_ != 0) {
      if (c == quote_) quote_ = 0;
    } else if (c == '"' || c == '\'') {
      quote_ = c;
    } else if (c == '[') {
      ++subset_;
    } else if (c == ']' && subset_ > 0) {
      --subset_;
    } else if (c == '>' && subset_ == 0) {
      state_ = State::kText;
    }
  }

  // Keeps the last few characters of a comment, PI or CDATA section to find its end.
  bool endsWith(uint32_t c, std::string_view end) {
    match_ += static_cast<char>(c < 0x80 ? c : 0x80);
    if (match_.size() > 3) match_.erase(0, match_.size() - 3);
    return std::string_view(match_).ends_with(end);
  }

  State state_ = State::kText;
  Kind kind_ = Kind::kTag;
  size_t length_ = 0;
  int64_t line_ = 1;
  int64_t start_line_ = 1;
  bool after_cr_ = false;
  uint32_t quote_ = 0;
  int subset_ = 0;
  std::string window_;           // the last characters in the internal subset
  std::string_view subset_end_;  // the end of the subset's comment or PI the bytes are in
  std::string match_;
  bool encoding_known_ = false;
  std::string head_;
  size_t unit_bytes_ = 1;
  bool big_endian_ = false;
  bool have_half_ = false;
  unsigned char half_ = 0;
};

// Runs expat over a file and hands its elements to a FormatReader. A reader stops the
// parse with Fail, naming the line of the element it was reading.
class XmlFile {
 public:
  XmlFile(std::string path, FormatReader& reader)
      : path_(std::move(path)),
        reader_(reader),
        parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), &XmlFile::onStart, &XmlFile::onEnd);
    XML_SetCharacterDataHandler(parser_.get(), &XmlFile::onText);
    XML_SetEntityDeclHandler(parser_.get(), &XmlFile::onEntity);
  }

  void Fail(int64_t line, std::string message) {
    if (!failure_.empty()) return;
    failure_ = fmt::format("{}:{}: {}", path_, line, message);
    XML_StopParser(parser_.get(), XML_FALSE);
  }
  bool failed() const { return !failure_.empty(); }
  const std::string& path() const { return path_; }

  // Reads the whole file; `progress` gets the bytes read so far after each piece.
  std::expected<void, std::string> Read(FILE* in, const std::function<void(uint64_t)>& progress) {
    uint64_t bytes = 0;
    for (;;) {
      void* buffer = XML_GetBuffer(parser_.get(), static_cast<int>(kChunkBytes));
      if (buffer == nullptr) return std::unexpected(fmt::format("{}: out of memory", path_));
      const size_t n = std::fread(buffer, 1, kChunkBytes, in);
      if (n < kChunkBytes && std::ferror(in)) {
        return std::unexpected(fmt::format("cannot read {}: {}", path_, std::strerror(errno)));
      }
      bytes += n;
      const bool last = n == 0;
      if (auto line = bound_.Scan(static_cast<const char*>(buffer), n)) {
        return std::unexpected(fmt::format("{}:{}: {} longer than {} bytes", path_, *line,
                                           bound_.what(), kMaxTokenBytes));
      }
      if (XML_ParseBuffer(parser_.get(), static_cast<int>(n), last) != XML_STATUS_OK) {
        if (!failure_.empty()) return std::unexpected(failure_);
        return std::unexpected(fmt::format("{}:{}: {}", path_,
                                           XML_GetCurrentLineNumber(parser_.get()),
                                           XML_ErrorString(XML_GetErrorCode(parser_.get()))));
      }
      if (!failure_.empty()) return std::unexpected(failure_);
      progress(bytes);
      if (last) return {};
    }
  }

 private:
  struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };

  static std::pair<std::string_view, std::string_view> split(const XML_Char* qualified) {
    std::string_view full(qualified);
    const size_t sep = full.rfind(kNamespaceSeparator);
    if (sep == std::string_view::npos) return {std::string_view(), full};
    return {full.substr(0, sep), full.substr(sep + 1)};
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<XmlFile*>(data);
    // Expat may still deliver a few events after XML_StopParser, such as the end of an empty
    // element. Without this test, here and in the other two callbacks, a reader would go on
    // working with a record it has already refused.
    if (self->failed()) return;
    const auto [ns, local] = split(name);
    FormatReader::Attrs attrs;
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      // Prefixes are dropped, so dsq:id is stored as "id". If two attributes share a local name,
      // emplace keeps the first.
      attrs.emplace(std::string(split(a[0]).second), a[1]);
    }
    // Text in front of a child element is thrown away here. The parent's End therefore sees only
    // what followed its last child, which is enough because the fields the readers take are
    // leaves.
    self->text_.clear();
    const int64_t line = static_cast<int64_t>(XML_GetCurrentLineNumber(self->parser_.get()));
    // Depths 0 to 63 are accepted and the 65th nested element fails. The return comes before
    // lines_ and depth_ change, so the two still agree with each other.
    if (self->depth_ == kMaxDepth)
      return self->Fail(line, fmt::format("elements nested deeper than {}", kMaxDepth));
    self->lines_.push_back(line);
    self->reader_.Start(self->depth_++, ns, local, attrs, line);
  }

  static void onEnd(void* data, const XML_Char* name) {
    auto* self = static_cast<XmlFile*>(data);
    if (self->failed()) return;
    const auto [ns, local] = split(name);
    // The decrement comes before the call, so End sees the depth that Start saw: Start passes the
    // old value of depth_ and adds one afterwards.
    self->reader_.End(--self->depth_, ns, local, self->text_);
    self->text_.clear();
    self->lines_.pop_back();
  }

  // No export declares entities; one that expands into many megabytes is an attack, so any
  // declaration stops the file.
  static void onEntity(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<XmlFile*>(data);
    self->Fail(static_cast<int64_t>(XML_GetCurrentLineNumber(self->parser_.get())),
               fmt::format("the file declares an entity ({}), which exports do not", shown(name)));
  }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<XmlFile*>(data);
    if (self->failed()) return;
    // Expat splits one element's text over several calls, at entities and at the ends of pieces
    // for example. The limit is therefore tested on the sum before appending, and text_ never
    // grows past kMaxFieldBytes.
    if (self->text_.size() + static_cast<size_t>(len) > kMaxFieldBytes) {
      self->Fail(self->lines_.empty() ? 1 : self->lines_.back(),
                 fmt::format("an element's text is longer than {} bytes", kMaxFieldBytes));
      return;
    }
    self->text_.append(s, static_cast<size_t>(len));
  }

  std::string path_;
  FormatReader& reader_;
  TokenBound bound_;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
  std::string text_;
  std::vector<int64_t> lines_;  // start line of each open element
  int depth_ = 0;
  std::string failure_;
};

// The records skipped because they cannot be placed: a count per reason (in the order the
// reasons first came), and the first of each reason found named by FILE:LINE and why.
struct Skips {
  std::vector<std::pair<std::string, int64_t>> counts;
  std::vector<std::pair<int64_t, std::string>> lines;  // line, "FILE:LINE: why"
  int64_t total = 0;

  void Add(std::string_view file, int64_t line, std::string_view reason, std::string_view why) {
    ++total;
    auto it = std::ranges::find(counts, reason, &std::pair<std::string, int64_t>::first);
    int64_t n = 1;
    if (it == counts.end()) {
      counts.emplace_back(std::string(reason), 1);
    } else {
      n = ++it->second;
    }
    if (n <= kMaxListedSkips)
      lines.emplace_back(line, fmt::format("{}:{}: {}", oneLine(file), line, oneLine(why)));
  }
};

// The reasons of Skips, as they read after a count.
constexpr std::string_view kNoId = "without an id";
constexpr std::string_view kIdTwice = "with an id the file gives twice";
constexpr std::string_view kNoThread = "naming no thread";
constexpr std::string_view kThreadMissing = "of a thread the file does not hold";
constexpr std::string_view kNoPostId = "of a thread whose link gives no post id";
constexpr std::string_view kThreadNoId = "threads without an id";
constexpr std::string_view kThreadTwice = "threads the file gives twice (the first one counts)";
constexpr std::string_view kParentMissing = "answering a comment the file does not hold";
constexpr std::string_view kLoop = "whose parents form a loop";
constexpr std::string_view kBadTime = "with a date that cannot be read";
constexpr std::string_view kTooLong = "text too long";

// The comments of a post that was not public, made pending.
struct Held {
  std::vector<std::string> lines;  // "  POST-ID  (why): N comments"
  int64_t threads = 0;
  int64_t comments = 0;
};

// What the readers hand over, and what they counted on the way.
struct Staging {
  std::function<std::expected<void, std::string>(const StagedThread&)> thread;
  std::function<std::expected<void, std::string>(const StagedComment&)> comment;
  int64_t threads = 0;
  int64_t comments = 0;  // every comment element, skipped ones included
  int64_t deleted = 0;
  int64_t pingbacks = 0;
  int64_t empty = 0;
  int64_t future = 0;
  int64_t bad_emails = 0;  // addresses dropped: malformed or too long
  // Records that cannot be placed go to `skips`, unless `strict`: then they fail the file.
  bool strict = false;
  Skips skips;
  Held held;
  std::function<std::expected<int64_t, std::string>(const std::string& thread_id)> hold;
  // Comments dated after this are skipped: the list would show them first for good, and
  // their edit window would never close.
  models::Time now = models::Now();
};

// The fields of one comment while its element is read, in the terms of both formats.
struct RawComment {
  std::string id;
  std::string thread_id;
  // Empty for a top-level comment; hangReplies ends its walk upwards at an empty parent.
  std::string parent_id;
  int64_t line = 0;
  std::string message;
  std::string time;
  // Used only when `time` cannot be read. WordPressReader fills it from comment_date; DisqusReader
  // leaves it empty, so there an unreadable createdAt is an error.
  std::string time_fallback;
  bool deleted = false;
  bool pingback = false;
  // Holds when the file says nothing about approval. The readers change it to "spam" or "pending".
  std::string status = "approved";
  std::string email;
  std::string name;
  std::string username;
};

class ReaderBase : public FormatReader {
 public:
  ReaderBase(Staging& staging, PostIdRule rule, text::Whitespace whitespace)
      : staging_(staging), rule_(rule), whitespace_(whitespace) {}
  // The reader and the XmlFile refer to each other, so the reader is built first and gets its file
  // here. This must happen before Read, since fail goes through file_.
  void Attach(XmlFile* file) { file_ = file; }

 protected:
  void fail(int64_t line, std::string message) { file_->Fail(line, std::move(message)); }

  // A record that cannot be placed: skipped and named, or (--strict) the end of the file.
  void skip(int64_t line, std::string_view reason, std::string message) {
    if (staging_.strict) return fail(line, std::move(message));
    staging_.skips.Add(file_->path(), line, reason, message);
  }

  void stageThread(const std::string& id, std::string_view link, std::string_view slug,
                   int64_t line) {
    StagedThread t{id, postIdFor(rule_, link, slug), std::string(trim(link)), line};
    if (auto ok = staging_.thread(t); !ok) return fail(line, ok.error());
    ++staging_.threads;
  }

  void stageComment(RawComment& raw, std::string_view what) {
    ++staging_.comments;
    if (raw.id.empty()) return skip(raw.line, kNoId, fmt::format("{} without an id", what));
    StagedComment c;
    c.id = raw.id;
    c.thread_id = raw.thread_id;
    c.parent_id = raw.parent_id;
    c.line = raw.line;
    c.status = raw.status;
    c.author_email = std::string(trim(raw.email));
    // An address the server would refuse is no address: the author gets the placeholder.
    if (!c.author_email.empty() &&
        (countChars(c.author_email) > kMaxEmailChars || !binding::IsEmail(c.author_email))) {
      c.author_email.clear();
      ++staging_.bad_emails;
    }
    c.author_name = cleanName(raw.name);
    c.author_username = cleanName(raw.username);
    std::optional<models::Time> parsed;
    if (raw.deleted) {
      c.skipped = "deleted";
      ++staging_.deleted;
    } else if (raw.pingback) {
      c.skipped = "pingback";
      ++staging_.pingbacks;
    } else {
      auto t = parseTime(raw.time);
      if (!t) t = parseTime(raw.time_fallback);
      parsed = t;
      if (!t) {
        const std::string why = fmt::format("{} {} has no time that can be read (\"{}\")", what,
                                            shown(raw.id), shown(trim(raw.time)));
        if (staging_.strict) return fail(raw.line, why);
        // Skipped, but kept in the tree so that its replies find their ancestors.
        skip(raw.line, kBadTime, why);
        c.skipped = "time";
      }
    }
    if (c.skipped.empty()) {
      c.created_at = *parsed;
      c.content = text::HtmlToText(raw.message, whitespace_);
      if (c.content.empty()) {
        c.skipped = "empty";
        ++staging_.empty;
      } else if (c.content.size() > kImportedTextMaxBytes) {
        c.skipped = "too long";
        c.content.clear();  // not kept: nothing reads a skipped comment's text
        staging_.skips.Add(file_->path(), raw.line, kTooLong,
                           fmt::format("{} {}: text too long (over {} bytes)", what, shown(raw.id),
                                       kImportedTextMaxBytes));
      } else if (isLater(c.created_at, staging_.now)) {
        c.skipped = "future";
        ++staging_.future;
      }
    }
    if (auto ok = staging_.comment(c); !ok) fail(raw.line, ok.error());
  }

  Staging& staging_;
  PostIdRule rule_;
  text::Whitespace whitespace_;
  XmlFile* file_ = nullptr;
};

// <disqus> holds <thread dsq:id> elements (with <link>) and <post dsq:id> elements that name
// their thread and parent by <thread dsq:id/> and <parent dsq:id/>.
class DisqusReader : public ReaderBase {
 public:
  using ReaderBase::ReaderBase;

  void Start(int depth, std::string_view, std::string_view name, const Attrs& attrs,
             int64_t line) override {
    if (depth == 0) {
      if (name != "disqus")
        fail(line, fmt::format("not a Disqus export: the root element is <{}>", name));
      return;
    }
    if (depth == 1 && name == "thread") {
      thread_ = Thread{idOf(attrs), "", line};
    } else if (depth == 1 && name == "post") {
      post_ = RawComment{};
      post_->id = idOf(attrs);
      post_->line = line;
    } else if (depth == 2 && post_ && name == "thread") {
      post_->thread_id = idOf(attrs);
    } else if (depth == 2 && post_ && name == "parent") {
      post_->parent_id = idOf(attrs);
    }
  }

  void End(int depth, std::string_view, std::string_view name, std::string& text) override {
    if (thread_) {
      if (depth == 2 && name == "link") {
        thread_->link = std::move(text);
      } else if (depth == 1) {
        if (thread_->id.empty()) {
          skip(thread_->line, kThreadNoId, "<thread> without dsq:id");
        } else {
          stageThread(thread_->id, thread_->link, "", thread_->line);
        }
        thread_.reset();
      }
    } else if (post_) {
      if (depth == 2) {
        if (name == "message") {
          post_->message = std::move(text);
        } else if (name == "createdAt") {
          post_->time = std::move(text);
        } else if (name == "isDeleted") {
          post_->deleted = isTrue(text);
        } else if (name == "isSpam" && isTrue(text)) {
          post_->status = "spam";
        } else if (name == "isApproved" && trim(text) == "false" && post_->status != "spam") {
          post_->status = "pending";
        }
      } else if (depth == 3) {
        if (name == "email") {
          post_->email = std::move(text);
        } else if (name == "name") {
          post_->name = std::move(text);
        } else if (name == "username") {
          post_->username = std::move(text);
        }
      } else if (depth == 1) {
        if (post_->thread_id.empty()) {
          ++staging_.comments;
          skip(post_->line, kNoThread, fmt::format("post {} names no thread", shown(post_->id)));
        } else {
          stageComment(*post_, "post");
        }
        post_.reset();
      }
    }
  }

 private:
  struct Thread {
    std::string id;
    std::string link;
    int64_t line = 0;
  };

  static std::string idOf(const Attrs& attrs) {
    auto it = attrs.find("id");
    return it == attrs.end() ? std::string() : std::string(trim(it->second));
  }

  // Set while a <thread>, or below it a <post>, is open at depth 1. End uses them to decide whose
  // fields it is reading.
  std::optional<Thread> thread_;
  std::optional<RawComment> post_;
};

// RSS 2.0 with the wp: namespace: <channel> holds <item> elements, each with its <link>,
// <wp:post_name> and <wp:comment> elements. A post that was not public (password-protected,
// private, a draft...) has its comments imported as pending.
class WordPressReader : public ReaderBase {
 public:
  using ReaderBase::ReaderBase;

  // The blog's address, which makes the comment ids (numbered per blog) unique.
  const std::string& site() const { return site_.empty() ? channel_link_ : site_; }
  // Whether any element was in the wp: namespace.
  bool sawWordPress() const { return saw_wp_; }
  // <comment> elements of items in a namespace that is not the wp: one, and the first such.
  int64_t foreignComments() const { return foreign_comments_; }
  const std::string& foreignNamespace() const { return foreign_ns_; }

  void Start(int depth, std::string_view ns, std::string_view name, const Attrs&,
             int64_t line) override {
    if (depth == 0) {
      if (name != "rss")
        fail(line, fmt::format("not a WordPress export: the root element is <{}>", name));
      return;
    }
    if (isWordPressNamespace(ns)) saw_wp_ = true;
    if (depth == 2 && name == "item" && ns.empty()) {
      item_ = Item{};
      // Numbered in file order: ids that do not hang on line breaks (a file may be one line).
      item_->id = fmt::format("item {}", ++items_);
      item_->line = line;
    } else if (depth == 3 && item_ && isWordPressNamespace(ns) && name == "comment") {
      comment_ = RawComment{};
      comment_->thread_id = item_->id;
      comment_->line = line;
    } else if (depth == 3 && item_ && name == "comment" && !ns.empty()) {
      if (foreign_comments_++ == 0) foreign_ns_ = std::string(ns);
    }
  }

  void End(int depth, std::string_view ns, std::string_view name, std::string& text) override {
    const bool wp = isWordPressNamespace(ns);
    if (depth == 2 && !item_) {
      if (name == "link" && ns.empty() && channel_link_.empty())
        channel_link_ = std::string(trim(text));
      if (wp && (name == "base_blog_url" || (name == "base_site_url" && site_.empty())))
        site_ = std::string(trim(text));
      return;
    }
    if (!item_) return;
    if (comment_ && depth == 4 && wp) {
      if (name == "comment_id") {
        comment_->id = std::string(trim(text));
      } else if (name == "comment_author") {
        comment_->name = std::move(text);
      } else if (name == "comment_author_email") {
        comment_->email = std::move(text);
      } else if (name == "comment_date_gmt") {
        comment_->time = std::move(text);
      } else if (name == "comment_date") {
        comment_->time_fallback = std::move(text);
      } else if (name == "comment_content") {
        comment_->message = std::move(text);
      } else if (name == "comment_parent") {
        const std::string_view parent = trim(text);
        comment_->parent_id = parent == "0" ? std::string() : std::string(parent);
      } else if (name == "comment_type") {
        const std::string type = lowerAscii(trim(text));
        comment_->pingback = type == "pingback" || type == "trackback";
      } else if (name == "comment_approved") {
        const std::string state = lowerAscii(trim(text));
        if (state == "1" || state == "approve" || state == "approved") {
          comment_->status = "approved";
        } else if (state == "spam") {
          comment_->status = "spam";
        } else if (state == "trash" || state == "post-trashed") {
          comment_->deleted = true;
        } else {
          comment_->status = "pending";
        }
      }
      return;
    }
    if (comment_ && depth == 3) {
      stageComment(*comment_, "comment");
      comment_.reset();
      return;
    }
    if (depth == 3 && name == "link" && ns.empty()) item_->link = std::string(trim(text));
    if (depth == 3 && wp && name == "post_name") item_->slug = std::string(trim(text));
    if (depth == 3 && wp && name == "status") item_->status = lowerAscii(trim(text));
    if (depth == 3 && wp && name == "post_password") item_->password = !trim(text).empty();
    if (depth == 2) {
      stageThread(item_->id, item_->link, item_->slug, item_->line);
      holdIfNotPublic(*item_);
      item_.reset();
    }
  }

 private:
  struct Item {
    std::string id;
    std::string link;
    std::string slug;
    std::string status;  // wp:status, lower case; "" when the item has none
    bool password = false;
    int64_t line = 0;
  };

  // Published posts (and attachments, whose status is their post's) are public.
  void holdIfNotPublic(const Item& item) {
    std::string why;
    if (item.password) {
      why = "password-protected";
    } else if (!item.status.empty() && item.status != "publish" && item.status != "inherit") {
      why = fmt::format("status {}", shown(item.status));
    }
    if (why.empty() || file_->failed()) return;
    auto held = staging_.hold(item.id);
    if (!held) return fail(item.line, held.error());
    if (*held == 0) return;
    ++staging_.held.threads;
    staging_.held.comments += *held;
    if (staging_.held.lines.size() < kMaxListedHeld) {
      staging_.held.lines.push_back(fmt::format("  {}  ({}): {} comment{}",
                                                oneLine(postIdFor(rule_, item.link, item.slug)),
                                                why, *held, *held == 1 ? "" : "s"));
    }
  }

  std::optional<Item> item_;
  std::optional<RawComment> comment_;
  std::string site_;
  std::string channel_link_;
  int64_t items_ = 0;
  bool saw_wp_ = false;
  int64_t foreign_comments_ = 0;
  std::string foreign_ns_;
};

// --- progress ---

// One line on standard error, rewritten in place, when standard error is a terminal.
class XmlProgress {
 public:
  XmlProgress(std::string command, uint64_t total_bytes)
      : on_(::isatty(STDERR_FILENO) == 1), command_(std::move(command)), total_(total_bytes) {}
  // Ends an open progress line on each way out. RunXmlImport destroys its Importer before it
  // returns, so an error the caller prints starts on a line of its own.
  ~XmlProgress() { Done(); }
  XmlProgress(const XmlProgress&) = delete;
  XmlProgress& operator=(const XmlProgress&) = delete;

  void Reading(const Staging& s, uint64_t bytes, bool force = false) {
    show(fmt::format("{}: {} threads, {} comments, {:.1f} of {:.1f} MB read", command_, s.threads,
                     s.comments, mb(bytes), mb(total_)),
         force);
  }
  void Writing(int64_t done, int64_t total, bool force = false) {
    show(fmt::format("{}: {} of {} comments written", command_, done, total), force);
  }
  void Done() {
    // The newline is written only if a line was shown since the last call, so calling this again,
    // as the destructor does, prints nothing.
    if (shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  static double mb(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

  void show(const std::string& line, bool force) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // At most ten lines a second, since Writing is called for each comment. `force` passes the
    // limit so that the last counts of a stage do appear.
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // The carriage return goes back to the start of the line, and the escape sequence erases what
    // a longer earlier line left to the right of the new text.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
  }

  bool on_;
  std::string command_;
  uint64_t total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// --- writing ---

// A failure of the file or of a rule, carried out of the transaction as its error.
DbError importFailure(std::string message) {
  return DbError{DbError::Code::Other, std::move(message)};
}

class Importer {
 public:
  // `options` is kept by reference and must outlive the importer. progress_ is built from the
  // member command_, because the parameter has been moved from by then; for that, command_ must
  // stay declared before progress_.
  Importer(const XmlImportOptions& options, std::string command, uint64_t file_bytes)
      : options_(options),
        command_(std::move(command)),
        progress_(command_, file_bytes),
        report_(std::tmpfile(), &std::fclose) {}

  // The whole import on `session`, which must hold a pinned connection (the staging tables
  // are its TEMP tables). First the file is read into them and checked whole, in a
  // transaction that takes no lock on the database; then the comments are written in short
  // transactions, between which the server's writes go on. A dry run reads the database
  // between them and writes nothing to it. A failure of the file sets failure().
  utils::Result<void> Run(database::Session& session, FILE* in) {
    if (!report_)
      return fail(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
    auto staged = session.TempTransaction([&](Tx& tx) -> utils::Result<void> {
      if (auto ok = database::BeginStaging(tx); !ok) return ok;
      if (auto ok = readFile(tx, in); !ok) return ok;
      if (auto ok = checkThreads(tx); !ok) return ok;
      if (auto ok = checkParents(tx); !ok) return ok;
      if (auto ok = describeThreads(tx); !ok) return ok;
      return database::OrderStaged(tx);
    });
    if (!staged) return staged;
    if (auto ok = writeComments(session); !ok) return ok;
    if (auto ok = checkYield(); !ok) return ok;
    if (auto ok = hangReplies(session); !ok) return ok;
    progress_.Done();
    return session.TempTransaction([](Tx& tx) { return database::EndStaging(tx); });
  }

  const std::string& failure() const { return failure_; }
  // Comments written before a failure (short transactions commit as they go).
  int64_t written() const { return options_.dry_run ? 0 : created_; }
  // Writes what the import wrote or would write to `out`. The lists of threads and accounts
  // wait in a temporary file, so that they are shown only once the import has succeeded.
  std::expected<void, std::string> WriteReport(const std::string& db_path, FILE* out);

 private:
  utils::Result<void> fail(std::string message) {
    failure_ = std::move(message);
    return std::unexpected(importFailure(failure_));
  }

  utils::Result<void> readFile(Tx& tx, FILE* in) {
    const bool disqus = options_.format == ExportFormat::kDisqus;
    staging_.strict = options_.strict;
    // A second record with an id: refused with the file, or (lenient) skipped, the first kept.
    auto twice = [&](int64_t line, std::string_view reason,
                     std::string why) -> std::expected<void, std::string> {
      if (options_.strict) return std::unexpected(std::move(why));
      staging_.skips.Add(options_.file, line, reason, why);
      return {};
    };
    staging_.thread = [&](const StagedThread& t) -> std::expected<void, std::string> {
      auto ok = database::StageThread(tx, t);
      if (ok) return {};
      if (ok.error().code == DbError::Code::Constraint)
        return twice(t.line, kThreadTwice,
                     fmt::format("thread {} appears twice in the file", shown(t.id)));
      return std::unexpected("database: " + ok.error().message);
    };
    staging_.comment = [&](const StagedComment& c) -> std::expected<void, std::string> {
      auto ok = database::StageComment(tx, c);
      if (ok) return {};
      if (ok.error().code == DbError::Code::Constraint)
        return twice(c.line, kIdTwice,
                     fmt::format("comment {} appears twice in the file", shown(c.id)));
      return std::unexpected("database: " + ok.error().message);
    };
    staging_.hold = [&](const std::string& thread_id) -> std::expected<int64_t, std::string> {
      auto held = database::HoldStagedThread(tx, thread_id);
      if (!held) return std::unexpected("database: " + held.error().message);
      return *held;
    };
    std::unique_ptr<ReaderBase> reader;
    WordPressReader* wordpress = nullptr;
    if (disqus) {
      reader =
          std::make_unique<DisqusReader>(staging_, options_.post_id, text::Whitespace::kCollapse);
    } else {
      auto wp =
          std::make_unique<WordPressReader>(staging_, options_.post_id, text::Whitespace::kKeep);
      wordpress = wp.get();
      reader = std::move(wp);
    }
    XmlFile file(options_.file, *reader);
    reader->Attach(&file);
    auto read = file.Read(in, [&](uint64_t bytes) {
      bytes_ = bytes;
      progress_.Reading(staging_, bytes);
    });
    progress_.Reading(staging_, bytes_, true);
    if (!read) {
      progress_.Done();
      return fail(read.error());
    }
    if (wordpress != nullptr && staging_.comments == 0 && wordpress->foreignComments() > 0) {
      return fail(fmt::format(
          "{}: the file holds {} <comment> element{} in the namespace {}, which is not a "
          "WordPress export's (http or https://wordpress.org/export/1.N/): nothing imported",
          options_.file, wordpress->foreignComments(), wordpress->foreignComments() == 1 ? "" : "s",
          shown(wordpress->foreignNamespace())));
    }
    if (wordpress != nullptr && !wordpress->sawWordPress()) {
      return fail(
          fmt::format("{}: not a WordPress export: no element is in its namespace (http or "
                      "https://wordpress.org/export/1.N/)",
                      options_.file));
    }
    source_ = disqus ? "disqus" : "wordpress";
    if (wordpress != nullptr && !wordpress->site().empty()) source_ += " " + wordpress->site();
    return {};
  }

  utils::Result<void> checkThreads(Tx& tx) {
    if (!options_.strict) return skipUnplaced(tx);
    auto unplaced = database::FindUnplacedComment(tx);
    if (!unplaced) return std::unexpected(unplaced.error());
    if (!*unplaced) return {};
    const database::Unplaced& u = **unplaced;
    if (!u.thread_known) {
      return fail(fmt::format("{}:{}: comment {} names thread {}, which the file does not hold",
                              options_.file, u.line, shown(u.comment_id), shown(u.thread_id)));
    }
    return fail(fmt::format("{}:{}: the thread of comment {} gives no post id by its link",
                            options_.file, u.line, shown(u.comment_id)));
  }

  // Every comment whose thread is missing or gives no post id, skipped and named.
  utils::Result<void> skipUnplaced(Tx& tx) {
    std::vector<std::string> ids;
    auto listed = database::ForEachUnplacedComment(tx, [&](const database::Unplaced& u) {
      if (!u.thread_known) {
        staging_.skips.Add(options_.file, u.line, kThreadMissing,
                           fmt::format("comment {} names thread {}, which the file does not hold",
                                       shown(u.comment_id), shown(u.thread_id)));
      } else {
        staging_.skips.Add(options_.file, u.line, kNoPostId,
                           fmt::format("the thread of comment {} gives no post id by its link",
                                       shown(u.comment_id)));
      }
      ids.push_back(u.comment_id);
    });
    if (!listed) return listed;
    for (const std::string& id : ids) {
      if (auto ok = database::SkipStaged(tx, id, "unplaced", false); !ok) return ok;
    }
    return {};
  }

  // One short transaction of the writing: BEGIN IMMEDIATE for an import, a deferred one
  // that writes only the staging tables for a dry run.
  utils::Result<void> batch(database::Session& session,
                            const std::function<utils::Result<void>(Tx&)>& fn) {
    if (options_.dry_run) return session.TempTransaction(fn);
    return session.BulkTransaction(fn, true);
  }

  // Whether a batch begun at `start` may take one more row.
  static bool batchOpen(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start < kBatchTime;
  }

  // The comments oldest first, in batches.
  utils::Result<void> writeComments(database::Session& session) {
    const int64_t total = staging_.comments - staging_.deleted - staging_.pingbacks -
                          staging_.empty - staging_.future - staging_.skips.total;
    int64_t done = 0;
    int64_t position = 0;
    bool first = true;
    for (;;) {
      int64_t next = position;
      auto written = batch(session, [&](Tx& tx) -> utils::Result<void> {
        if (first) {
          first = false;
          if (auto ready = prepareSources(tx); !ready) return ready;
        }
        const auto start = std::chrono::steady_clock::now();
        auto last = database::ForEachStagedComment(
            tx, position, kBatchRows,
            [&](const StagedComment& c, const std::string& post_id) -> utils::Result<bool> {
              progress_.Writing(++done, total);
              if (auto ok = writeComment(tx, c, post_id); !ok) return std::unexpected(ok.error());
              return batchOpen(start);
            });
        if (!last) return std::unexpected(last.error());
        next = *last;
        return {};
      });
      if (!written) return written;
      if (next == position) break;
      position = next;
      std::this_thread::sleep_for(kBatchPause);
    }
    progress_.Writing(done, total, true);
    return {};
  }

  // A file that holds comments of which none is imported (nor was before) is a failure, with
  // what became of them.
  utils::Result<void> checkYield() {
    if (created_ > 0 || already_ > 0 || staging_.comments == 0) return {};
    std::vector<std::string> parts;
    auto part = [&](int64_t n, std::string_view what) {
      if (n > 0) parts.push_back(fmt::format("{} {}", n, what));
    };
    part(staging_.deleted, "deleted");
    part(staging_.pingbacks, "pingbacks and trackbacks");
    part(staging_.empty, "empty");
    part(staging_.future, "dated in the future");
    for (const auto& [reason, n] : staging_.skips.counts) {
      if (reason != kThreadNoId && reason != kThreadTwice) part(n, reason);
    }
    return fail(fmt::format("{}: none of its {} comment{} can be imported{}{}", options_.file,
                            staging_.comments, staging_.comments == 1 ? "" : "s",
                            parts.empty() ? "" : ": ", fmt::join(parts, ", ")));
  }

  // `import_sources` for an import (created with its first batch, so that a file refused
  // while it is read leaves the database as it was); a dry run only looks whether it exists.
  utils::Result<void> prepareSources(Tx& tx) {
    if (!options_.dry_run) return database::EnsureImportSources(tx);
    auto exists = database::ImportSourcesExist(tx);
    if (!exists) return std::unexpected(exists.error());
    have_sources_ = *exists;
    return {};
  }

  utils::Result<void> writeComment(Tx& tx, const StagedComment& c, const std::string& post_id) {
    auto known = findImported(tx, "comment", c.id);
    if (!known) return std::unexpected(known.error());
    if (*known) {
      ++already_;
      // A reply that an earlier run wrote but did not hang (it stopped before, or the
      // comment it answers comes only now) is hung now.
      if (c.parent_id.empty()) return {};
      auto top_level = database::IsTopLevel(tx, **known);
      if (!top_level) return std::unexpected(top_level.error());
      if (!*top_level) return {};
      return database::MarkCreated(tx, c.id, **known, false);
    }
    auto user = userFor(tx, c);
    if (!user) return std::unexpected(user.error());
    models::Comment comment;
    comment.CreatedAt = c.created_at;
    comment.UpdatedAt = c.created_at;
    comment.PostID = post_id;
    comment.UserID = *user;
    comment.Content = c.content;
    comment.Status = c.status;
    if (options_.dry_run) {
      comment.ID = ++dry_ids_;
    } else if (auto ok = database::CreateImportedComment(tx, comment); !ok) {
      return ok;
    }
    if (auto ok = recordImported(tx, "comment", c.id, comment.ID); !ok) return ok;
    if (auto ok = database::MarkCreated(tx, c.id, comment.ID, true); !ok) return ok;
    ++created_;
    if (c.status == "spam") ++spam_;
    if (c.status == "pending") ++pending_;
    return {};
  }

  // Before anything is written: the parent ids of the file form no loop, and (unless
  // --strict) each reply's parent is in the file. A walk that reaches a comment known to lead
  // to a top-level one (or out of the file) stops there. A lenient import skips a reply whose
  // parent the file does not hold, and each comment of a loop, which then stands at the top
  // of its replies; --strict refuses the file for a loop and keeps such a reply at the top.
  utils::Result<void> checkParents(Tx& tx) {
    std::unordered_set<std::string> sound;
    std::unordered_set<std::string> on_path;
    std::vector<std::string> path;
    struct Skip {
      std::string id;
      bool loop;
    };
    std::vector<Skip> skips;
    auto walked =
        database::ForEachStagedReply(tx, [&](const database::ReplyLink& r) -> utils::Result<void> {
          path.clear();
          on_path.clear();
          std::string at = r.parent_id;
          bool loop = false;
          bool above_loop = false;
          bool missing = false;
          for (int steps = 0; !at.empty() && !sound.contains(at); ++steps) {
            if (steps == kMaxAncestors || at == r.id) {
              loop = true;
              break;
            }
            if (on_path.contains(at)) {  // a loop above this reply, which it is not part of
              above_loop = true;
              break;
            }
            auto node = database::FindStagedNode(tx, at);
            if (!node) return std::unexpected(node.error());
            if (!*node) {  // a parent the file does not hold
              missing = steps == 0;
              break;
            }
            path.push_back(at);
            on_path.insert(at);
            at = (*node)->parent_id;
          }
          if ((loop || above_loop) && options_.strict) {
            return fail(fmt::format("{}:{}: the parents of comment {} form a loop", options_.file,
                                    r.line, shown(r.id)));
          }
          if (loop) {
            staging_.skips.Add(options_.file, r.line, kLoop,
                               fmt::format("the parents of comment {} form a loop", shown(r.id)));
            skips.push_back(Skip{r.id, true});
            return {};
          }
          if (above_loop) return {};
          if (missing && !options_.strict) {
            staging_.skips.Add(options_.file, r.line, kParentMissing,
                               fmt::format("comment {} answers comment {}, which the file does not "
                                           "hold",
                                           shown(r.id), shown(r.parent_id)));
            skips.push_back(Skip{r.id, false});
          }
          if (sound.size() > kMaxSoundIds) sound.clear();
          sound.insert(r.id);
          for (std::string& id : path) sound.insert(std::move(id));
          return {};
        });
    if (!walked) return walked;
    for (const Skip& skip : skips) {
      if (auto ok = database::SkipStaged(tx, skip.id, skip.loop ? "loop" : "orphan", skip.loop);
          !ok)
        return ok;
    }
    return {};
  }

  // Each reply created now goes under its top-most ancestor that was imported (now or
  // before); with none, it stays a top-level comment. In batches, as the comments.
  utils::Result<void> hangReplies(database::Session& session) {
    uint64_t position = 0;
    for (;;) {
      uint64_t next = position;
      auto written = batch(session, [&](Tx& tx) -> utils::Result<void> {
        const auto start = std::chrono::steady_clock::now();
        auto last = database::ForEachCreatedReply(
            tx, position, kBatchRows, [&](const database::CreatedReply& r) -> utils::Result<bool> {
              if (auto ok = hangReply(tx, r); !ok) return std::unexpected(ok.error());
              return batchOpen(start);
            });
        if (!last) return std::unexpected(last.error());
        next = *last;
        return {};
      });
      if (!written) return written;
      if (next == position) return {};
      position = next;
      std::this_thread::sleep_for(kBatchPause);
    }
  }

  // The top-most imported ancestor of a reply. What each walk learns is kept (`tops_`: for a
  // staged comment, the top-most imported one among itself and its ancestors), so that a long
  // chain of replies is walked once, not once per reply in it.
  utils::Result<void> hangReply(Tx& tx, const database::CreatedReply& r) {
    std::optional<uint64_t> top;
    std::vector<std::pair<std::string, std::optional<uint64_t>>> path;  // id, its local id
    std::string at = r.parent_id;
    for (int steps = 0; !at.empty(); ++steps) {
      if (auto known = tops_.find(at); known != tops_.end()) {
        top = known->second;
        break;
      }
      // checkParents found no loop; this guards the walk all the same.
      if (steps == kMaxAncestors || at == r.id) {
        return fail(fmt::format("{}:{}: the parents of comment {} form a loop", options_.file,
                                r.line, shown(r.id)));
      }
      auto node = database::FindStagedNode(tx, at);
      if (!node) return std::unexpected(node.error());
      if (!*node) break;  // a parent the file does not hold
      std::optional<uint64_t> local = (*node)->created;
      if (!local && (*node)->imported) {
        auto found = findImported(tx, "comment", at);
        if (!found) return std::unexpected(found.error());
        local = *found;
      }
      std::string parent = std::move((*node)->parent_id);
      path.emplace_back(std::move(at), local);
      at = std::move(parent);
    }
    if (tops_.size() > kMaxSoundIds) tops_.clear();
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!top) top = it->second;
      tops_[it->first] = top;
    }
    if (!top) return {};
    ++(r.fresh ? replies_ : rehung_);
    if (options_.dry_run) return {};
    return database::SetImportedParent(tx, r.local_id, *top);
  }

  // The records of the import. A dry run keeps what it would have written in memory, and
  // looks up the rest in the database.
  utils::Result<std::optional<uint64_t>> findImported(Tx& tx, const std::string& kind,
                                                      const std::string& id) {
    if (options_.dry_run) {
      if (auto it = dry_records_.find(kind + "\n" + id); it != dry_records_.end())
        return it->second;
      if (!have_sources_) return std::nullopt;
    }
    return database::FindImported(tx, source_, kind, id);
  }

  utils::Result<void> recordImported(Tx& tx, const std::string& kind, const std::string& id,
                                     uint64_t local_id) {
    // A dry run's comments need no record: an id appears once in a file.
    if (options_.dry_run) {
      if (kind != "comment") dry_records_[kind + "\n" + id] = local_id;
      return {};
    }
    return database::RecordImported(tx, source_, kind, id, local_id);
  }

  utils::Result<void> createUser(Tx& tx, models::User& user) {
    if (options_.dry_run) {
      user.ID = ++dry_ids_;
      dry_usernames_.insert(user.Username);
      return {};
    }
    return database::CreateImportedUser(tx, user);
  }

  utils::Result<bool> usernameTaken(Tx& tx, const std::string& username) {
    if (options_.dry_run && dry_usernames_.contains(username)) return true;
    return database::UsernameTaken(tx, username);
  }

  // Errors are not checked here. They stay in the stream's error flag, which WriteReport tests at
  // the end.
  void note(const std::string& text) { std::fputs(text.c_str(), report_.get()); }

  utils::Result<void> describeThreads(Tx& tx) {
    note(fmt::format("post ids: {}\n", ruleText(options_.post_id, options_.format)));
    return database::ForEachStagedThread(tx, [&](const database::ThreadSummary& t) {
      note(fmt::format("  {}  <-  {}  ({} comment{})\n", oneLine(t.post_id), oneLine(t.link),
                       t.comments, t.comments == 1 ? "" : "s"));
    });
  }

  // The account of a comment's author: one per e-mail address (compared without case), else
  // one per name, within this export. An address proves nothing: it never finds an account
  // that exists already (a guest's, a registered user's, another import's), so importing
  // never hands anyone else's comments to a commenter, nor a commenter to anyone who types
  // the address. It is kept as the account's contact (guest_contacts); users.email holds a
  // placeholder under the reserved .invalid domain, which is never sent to.
  utils::Result<uint64_t> userFor(Tx& tx, const StagedComment& c) {
    const std::string name = !c.author_name.empty() ? c.author_name : c.author_username;
    const std::string key =
        !c.author_email.empty() ? "email:" + lowerAscii(c.author_email) : "name:" + name;
    auto known = findImported(tx, "user", key);
    if (!known) return std::unexpected(known.error());
    if (*known) return **known;

    const std::string email =
        fmt::format("{}@{}", sha256Hex(source_ + "\n" + key, 16), kPlaceholderDomain);

    std::string base = !c.author_username.empty() ? c.author_username : name;
    if (base.empty() && !c.author_email.empty())
      base = cleanName(std::string_view(c.author_email).substr(0, c.author_email.find('@')));
    auto username = uniqueUsername(tx, base);
    if (!username) return std::unexpected(username.error());

    models::User user;
    user.Username = *username;
    user.Email = email;
    user.Password = "";  // cannot log in until an administrator sets a password
    user.Nickname = truncateChars(name, kMaxNicknameChars);
    user.Role = "user";
    user.CreatedAt = c.created_at;
    user.UpdatedAt = c.created_at;
    if (auto ok = createUser(tx, user); !ok) return std::unexpected(ok.error());
    if (!c.author_email.empty() && !options_.dry_run) {
      auto ok =
          database::AddGuestContact(tx, user.ID, c.author_email, binding::FoldName(c.author_email));
      if (!ok) return std::unexpected(ok.error());
    }
    if (auto ok = recordImported(tx, "user", key, user.ID); !ok) return std::unexpected(ok.error());
    ++users_;
    if (options_.dry_run) {
      if (users_ == 1) {
        note(
            "accounts to create (no password; `wrenfold-admin user set-password NAME` gives "
            "one):\n");
      }
      note(fmt::format("  {}{}\n", user.Username,
                       user.Nickname.empty() || user.Nickname == user.Username
                           ? ""
                           : fmt::format(" ({})", user.Nickname)));
    }
    return user.ID;
  }

  // A user name of 3 to 50 characters that no account holds (deleted ones included): the
  // name itself, else the name with -2, -3, ... (a shorter name starts at -1).
  utils::Result<std::string> uniqueUsername(Tx& tx, std::string base) {
    base = truncateChars(base, kMaxUsernameChars);
    if (base.empty()) base = "guest";
    if (countChars(base) >= kMinUsernameChars) {
      auto taken = usernameTaken(tx, base);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return base;
    }
    if (next_suffix_.size() > 10000) next_suffix_.clear();
    int64_t& n = next_suffix_[base];
    if (n == 0) n = countChars(base) >= kMinUsernameChars ? 2 : 1;
    for (;; ++n) {
      const std::string suffix = fmt::format("-{}", n);
      std::string candidate = truncateChars(base, kMaxUsernameChars - suffix.size()) + suffix;
      auto taken = usernameTaken(tx, candidate);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) {
        ++n;
        return candidate;
      }
    }
  }

  const XmlImportOptions& options_;
  std::string command_;
  XmlProgress progress_;
  Staging staging_;
  std::string source_;
  std::string failure_;
  uint64_t bytes_ = 0;
  int64_t created_ = 0, spam_ = 0, pending_ = 0, users_ = 0, already_ = 0, replies_ = 0;
  int64_t rehung_ = 0;  // replies of an earlier run hung now
  std::unique_ptr<FILE, int (*)(FILE*)> report_;
  std::unordered_map<std::string, int64_t> next_suffix_;
  std::unordered_map<std::string, std::optional<uint64_t>> tops_;
  // A dry run's own: whether `import_sources` exists, the ids it gave, the records and user
  // names it would have written.
  bool have_sources_ = true;
  uint64_t dry_ids_ = 0;
  std::unordered_map<std::string, uint64_t> dry_records_;
  std::unordered_set<std::string> dry_usernames_;
};

std::expected<void, std::string> Importer::WriteReport(const std::string& db_path, FILE* out) {
  const std::string what = fmt::format(
      "{} comment{} ({} replies, {} spam, {} pending) and {} account{}", created_,
      created_ == 1 ? "" : "s", replies_, spam_, pending_, users_, users_ == 1 ? "" : "s");
  if (options_.dry_run) {
    note(fmt::format("dry run: would import {} from {} into {}; nothing was written\n", what,
                     oneLine(options_.file), oneLine(db_path)));
  } else {
    note(fmt::format("imported {} from {} into {}\n", what, oneLine(options_.file),
                     oneLine(db_path)));
  }
  note(fmt::format(
      "skipped: {} deleted, {} pingbacks and trackbacks, {} empty, {} already imported, {} "
      "dated in the future\n",
      staging_.deleted, staging_.pingbacks, staging_.empty, already_, staging_.future));
  const Skips& skips = staging_.skips;
  if (skips.total > 0) {
    note(fmt::format("not imported, each named below: {}\n", skips.total));
    for (const auto& [reason, n] : skips.counts) note(fmt::format("  {} {}\n", n, reason));
    // In file order (they are found in several passes).
    std::vector<std::pair<int64_t, std::string>> lines = skips.lines;
    std::ranges::stable_sort(lines, {}, &std::pair<int64_t, std::string>::first);
    for (const auto& [at, line] : lines) note(fmt::format("  {}\n", line));
    if (skips.total > static_cast<int64_t>(skips.lines.size()))
      note(fmt::format("  ... and {} more\n",
                       skips.total - static_cast<int64_t>(skips.lines.size())));
  }
  const Held& held = staging_.held;
  if (held.comments > 0) {
    note(fmt::format(
        "held as pending, since their post was not public: {} comment{} on {} post{}\n",
        held.comments, held.comments == 1 ? "" : "s", held.threads, held.threads == 1 ? "" : "s"));
    for (const std::string& line : held.lines) note(line + "\n");
    if (held.threads > static_cast<int64_t>(held.lines.size()))
      note(fmt::format("  ... and {} more posts\n",
                       held.threads - static_cast<int64_t>(held.lines.size())));
  }
  if (rehung_ > 0) {
    note(fmt::format("{} earlier imported repl{} hung now under the comment{} {} answer\n", rehung_,
                     rehung_ == 1 ? "y" : "ies", rehung_ == 1 ? "" : "s",
                     rehung_ == 1 ? "it" : "they"));
  }
  if (staging_.bad_emails > 0) {
    note(fmt::format(
        "e-mail addresses dropped (malformed or over {} characters; those authors count as "
        "having none): {}\n",
        kMaxEmailChars, staging_.bad_emails));
  }
  if (std::fseek(report_.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(fmt::format("cannot read the import report: {}", std::strerror(errno)));
  }
  char buffer[kChunkBytes];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, report_.get())) > 0) {
    if (std::fwrite(buffer, 1, n, out) != n) break;
  }
  if (std::ferror(report_.get()) || std::ferror(out) || std::fflush(out) != 0)
    return std::unexpected(
        fmt::format("cannot write to standard output: {}", std::strerror(errno)));
  return {};
}

// Called only for a database that did not exist before this run. Errors are ignored, since either
// file may never have been made.
void removeDatabase(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + "-journal", ec);
}

}  // namespace

std::expected<XmlImportOptions, std::string> ParseXmlImportArgs(
    ExportFormat format, const std::vector<std::string>& args) {
  XmlImportOptions options;
  options.format = format;
  bool have_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run") {
      options.dry_run = true;
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a == "--post-id" || a.starts_with("--post-id=")) {
      std::string rule;
      if (a == "--post-id") {
        if (i + 1 == args.size()) return std::unexpected("--post-id takes path, url or slug");
        rule = args[++i];
      } else {
        rule = a.substr(std::string_view("--post-id=").size());
      }
      if (rule == "path") {
        options.post_id = PostIdRule::kPath;
      } else if (rule == "url") {
        options.post_id = PostIdRule::kUrl;
      } else if (rule == "slug") {
        options.post_id = PostIdRule::kSlug;
      } else {
        return std::unexpected(fmt::format("--post-id takes path, url or slug, not \"{}\"", rule));
      }
    } else if (a.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option \"{}\"", a));
    } else if (have_file) {
      return std::unexpected("only one FILE is taken");
    } else {
      options.file = a;
      have_file = true;
    }
  }
  if (!have_file) return std::unexpected("FILE is missing");
  return options;
}

std::expected<void, std::string> RunXmlImport(const XmlImportOptions& options,
                                              const std::string& db_path) {
  const std::string command =
      options.format == ExportFormat::kDisqus ? "import-disqus" : "import-wordpress";
  // One line, whatever the file's texts hold.
  auto failed = [&](const std::string& message) {
    return std::unexpected(fmt::format("{}: {}", command, oneLine(message)));
  };
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(options.file.c_str(), "rb"), &std::fclose);
  struct stat st {};
  if (!in || ::fstat(::fileno(in.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
    return failed(fmt::format("cannot read {}: {}", options.file,
                              std::strerror(in && S_ISDIR(st.st_mode) ? EISDIR : errno)));
  }

  std::error_code ec;
  const bool created = !fs::exists(db_path, ec);
  if (created) {
    const fs::path dir = fs::path(db_path).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
  }

  std::optional<Importer> importer;
  std::expected<void, std::string> outcome = [&]() -> std::expected<void, std::string> {
    auto opened = openDatabase(db_path, true);
    if (!opened)
      return failed(fmt::format("cannot open {}: {}", db_path, opened.error().error.message));
    database::Handle& handle = **opened;
    database::Session session(handle);
    if (auto ok = database::autoMigrate(session); !ok)
      return failed(fmt::format("cannot prepare {}: {}", db_path, ok.error()));

    importer.emplace(options, command, static_cast<uint64_t>(st.st_size));
    auto done = [&]() -> utils::Result<void> {
      const database::PinnedConnection pinned(session);
      if (!pinned.held()) return std::unexpected(importFailure("cannot open a connection"));
      return importer->Run(session, in.get());
    }();
    (void)handle.Close();
    if (!done) {
      std::string message =
          importer->failure().empty() ? "database: " + done.error().message : importer->failure();
      if (importer->written() > 0) {
        message += fmt::format(
            " ({} comment{} had been written; importing the same file again adds the rest)",
            importer->written(), importer->written() == 1 ? "" : "s");
      }
      return failed(message);
    }
    return {};
  }();
  if (created && (!outcome || options.dry_run)) removeDatabase(db_path);
  if (!outcome) return outcome;
  if (auto ok = importer->WriteReport(db_path, stdout); !ok) return failed(ok.error());
  return {};
}

}  // namespace admin
