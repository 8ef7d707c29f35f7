/*
 * Turns comment events into what is sent out: webhook JSON with the text to sign, and plain-text
 * e-mails with their wire format. The e-mail builders fill an Email with readable text, and
 * FormatEmail later encodes its subject, sender name and body, so builders do no header encoding.
 * Text from commenters passes through oneLine or block on its way, which keeps line breaks from
 * forging headers or lines of the mail. The rest makes and checks the tokens in links: random ones
 * that are stored as a hash, and signed ones that are verified by computing them again. The
 * functions share no mutable state.
 */
#include "internal/notify/message.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>

#include "internal/json/utf8.h"
#include "internal/json/writer.h"
#include "internal/text/markdown.h"
#include "internal/text/text.h"

namespace notify {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The message that UnsubscribeKey signs to derive its key. Another text here gives another key,
// and tokens in e-mails already sent would no longer verify.
constexpr std::string_view kUnsubscribeLabel = "wrenfold reply unsubscribe";
// Raw bytes per encoded word: 45 bytes give 60 base64 characters, 72 with the "=?UTF-8?B?"
// frame, inside the limit of 75.
constexpr size_t kEncodedWordBytes = 45;
constexpr size_t kPlainHeaderMax = 70;
// A multiple of 4, so a full line holds whole base64 groups: 76 characters are 57 raw bytes.
constexpr size_t kBodyLineChars = 76;
// Passed to block() as its limit, which counts bytes: a text of two-byte letters is cut after 250
// of them.
constexpr size_t kQuotedParentChars = 500;
constexpr size_t kLabelChars = 200;
// Beyond any comment the server stores; a bound for imported or older rows.
constexpr size_t kCommentBytes = 64 << 10;

// The result is the raw 32-byte MAC, which may contain NUL bytes; callers encode it with hex() or
// base64URL() before it goes into text.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // A non-null key pointer even for an empty key: HMAC() reads null as "reuse the last key".
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Three bytes, or a started three, take 4 characters: 45 bytes give 4 * (47 / 3) = 60.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The URL alphabet without "=" padding, so the result needs no escaping in a query string. 32
// bytes make ten full groups and a rest of two: 40 + 3 = 43 characters.
std::string base64URL(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64URL[(n >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two bytes give three; the bits that no input byte fills
    // stay zero.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kBase64URL[(n >> 18) & 63];
    out += kBase64URL[(n >> 12) & 63];
    if (rest == 2) out += kBase64URL[(n >> 6) & 63];
  }
  return out;
}

// C0 and C1 controls, the Unicode line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates (which reorder what follows them on the line).
bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Valid UTF-8 with control characters as blanks, blank runs as one, trimmed, cut to
// `max_chars` code points (with "..." when cut).
std::string oneLine(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool blank = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = json::DecodeRune(p + i, text.size() - i, r);
    if (len == 0) {
      // A byte that does not decode is replaced alone, and decoding resumes at the next byte, so
      // the loop advances on bad input too.
      r = json::kReplacementChar;
      len = 1;
    }
    i += len;
    if (isControl(r) || r == ' ') {
      // A blank is only remembered here and written before the next visible character. That drops
      // leading and trailing blanks and joins runs without a second pass.
      blank = !out.empty();
      continue;
    }
    // The waiting blank counts towards the limit, the dots do not: with a limit of 3, "abc" stays
    // whole and "ab cd" becomes "ab...".
    if (chars + (blank ? 1 : 0) >= max_chars) {
      out += "...";
      return out;
    }
    if (blank) {
      out += ' ';
      ++chars;
      blank = false;
    }
    json::AppendRune(out, r);
    ++chars;
  }
  return out;
}

bool isPrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Encoded words of at most kEncodedWordBytes raw bytes each, never splitting a character.
std::string encodedWords(std::string_view utf8) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = start;
    while (end < utf8.size()) {
      char32_t r;
      size_t len = json::DecodeRune(p + end, utf8.size() - end, r);
      if (len == 0) len = 1;
      // A character is at most 4 bytes, so at least one fits in each word and the outer loop ends.
      // After 44 bytes a two-byte character would make 46, so it opens the next word.
      if (end + len - start > kEncodedWordBytes) break;
      end += len;
    }
    // Folds the header with a line break and a blank. Mail readers drop white space between
    // adjacent encoded words, so the blank does not show up in the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(utf8.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

bool isSpecial(char c) {
  return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
}

// Gives the name as it stands, as a quoted string or as encoded words. Special characters matter
// only in the plain form: Doe, Jane must become "Doe, Jane", or the comma would end the mailbox in
// the address list. Empty means that there is no name to show.
std::string displayName(std::string_view name) {
  std::string clean = oneLine(name, 100);
  if (clean.empty()) return "";
  if (!isPrintableASCII(clean) || clean.size() > kPlainHeaderMax) return encodedWords(clean);
  bool special = false;
  for (char c : clean) special = special || isSpecial(c);
  if (!special) return clean;
  std::string quoted = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string formatMailbox(const Mailbox& box) {
  const std::string name = displayName(box.name);
  if (name.empty()) return box.address;
  return name + " <" + box.address + ">";
}

// CR LF, a lone CR and a lone LF each become one CR LF, so text that already has CR LF does not
// get doubled breaks.
std::string crlfText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// A name, address or post id inside a mail's text: one line.
std::string label(std::string_view text) { return oneLine(text, kLabelChars); }

// The name is cleaned before the test for empty, so a nickname made of blanks or control
// characters falls through to the user name.
std::string authorName(const models::User& user) {
  if (std::string name = label(user.Nickname); !name.empty()) return name;
  if (std::string name = label(user.Username); !name.empty()) return name;
  return "Someone";
}

// CR is not listed because block() turns it, with an LF that follows, into '\n' before asking.
bool isLineBreak(char32_t r) {
  return r == '\n' || r == '\v' || r == '\f' || r == 0x85 || r == 0x2028 || r == 0x2029;
}

// A comment's text as a block of the mail: every line starts with `prefix`. Any line break
// (CR LF, CR, LF, VT, FF, NEL, the Unicode separators) starts a new line; other control
// characters but the tab become blanks. Cut after `max_bytes` bytes, with "...".
std::string block(std::string_view text, std::string_view prefix, size_t max_bytes) {
  std::string out(prefix);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The limit applies to where a character starts. The decoder below sees the text beyond it, so a
  // character that straddles the limit is kept whole, and up to 3 bytes more are taken.
  const size_t end = std::min(text.size(), max_bytes);
  size_t i = 0;
  while (i < end) {
    char32_t r;
    size_t len = json::DecodeRune(p + i, text.size() - i, r);
    if (len == 0) {
      r = json::kReplacementChar;
      len = 1;
    }
    i += len;
    if (r == '\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      r = '\n';
    }
    if (isLineBreak(r)) {
      out += '\n';
      // With the prefix after each break, no line of a comment can stand at the margin like the
      // mail's own lines.
      out += prefix;
    } else if (r != '\t' && isControl(r)) {
      out += ' ';
    } else {
      json::AppendRune(out, r);
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace

std::string_view EventName(const models::Comment& comment) {
  return comment.ParentID ? "reply.created" : "comment.created";
}

std::string WebhookBody(const CommentEvent& event, const PageLinks& links) {
  json::Writer w;
  w.BeginObject();
  w.Key("event").String(EventName(event.comment));
  w.Key("post_id").String(event.comment.PostID);
  // page_url decides for both links: without it neither key is written, rather than empty strings.
  if (!links.page_url.empty()) {
    w.Key("url").String(links.page_url);
    w.Key("comment_url").String(links.comment_url);
  }
  w.Key("pending").Bool(event.pending);
  w.Key("comment");
  event.comment.WriteJSON(w, models::Audience::Public);
  w.EndObject();
  return w.Take();
}

// Lowercase hex, 64 characters for the 32-byte MAC.
std::string SignatureHex(std::string_view secret, std::string_view text) {
  return hex(hmacSHA256(secret, text));
}

// Joins the parts with dots, as in "17.d1.{}" for timestamp 17, delivery d1 and body {}. The body
// must be the exact bytes that are sent, since JSON written anew could differ and the signature
// would not match.
std::string WebhookSignedText(std::string_view timestamp, std::string_view delivery,
                              std::string_view body) {
  std::string out;
  out.reserve(timestamp.size() + delivery.size() + body.size() + 2);
  out.append(timestamp).append(".").append(delivery).append(".").append(body);
  return out;
}

// Stricter than the mail standard: quoted local parts and non-ASCII addresses are refused.
// FormatEmail writes addresses into headers unescaped, so the refusal of blanks, control
// characters, commas and angle brackets is what keeps one address from becoming several or
// starting a new header.
bool IsPlainAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7F) return false;
    // '@' and '.' are special characters too but belong in an address; the single '@' has been
    // checked above.
    if (c != '@' && c != '.' && isSpecial(static_cast<char>(c))) return false;
  }
  return address.front() != '.' && address.back() != '.';
}

// Reads "name <address>" or a bare address. Control characters are refused first, because
// oneLine() would quietly turn them into blanks.
std::optional<Mailbox> ParseMailbox(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  Mailbox box;
  const size_t open = text.rfind('<');
  if (open == std::string_view::npos) {
    // Trims the blanks around the address. One that is too long comes back with "..." added, over
    // 254 bytes, and fails the check at the end.
    box.address = oneLine(text, 254);
  } else {
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos || close + 1 != text.find_last_not_of(' ') + 1) {
      return std::nullopt;
    }
    box.address = std::string(text.substr(open + 1, close - open - 1));
    std::string name = oneLine(text.substr(0, open), 100);
    // Removes just the outer quotes; displayName() adds them again where the header needs them.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    box.name = std::move(name);
  }
  if (!IsPlainAddress(box.address)) return std::nullopt;
  return box;
}

std::string HeaderText(std::string_view text, size_t max_chars) {
  std::string clean = oneLine(text, max_chars);
  // Text containing "=?" is encoded even when it is plain ASCII, since a mail reader could
  // otherwise take it for an encoded word and show something else.
  if (isPrintableASCII(clean) && clean.size() <= kPlainHeaderMax &&
      clean.find("=?") == std::string::npos) {
    return clean;
  }
  return encodedWords(clean);
}

std::string MailDate(const models::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is added first and gmtime_r then splits the sum, so the fields show the local time
  // of `t` whatever the time zone of the process.
  const std::time_t local = static_cast<std::time_t>(t.unix_seconds + t.offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  const int offset_min = t.offset_seconds / 60;
  // The sign is printed apart from the digits, as dividing a negative number would put a minus
  // into both halves: -19,800 s are -330 minutes, shown as -0530.
  const int abs_min = offset_min < 0 ? -offset_min : offset_min;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

std::string FormatEmail(const Email& email, const models::Time& date, std::string_view message_id) {
  std::string out;
  out += "Date: " + MailDate(date) + "\r\n";
  out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "From: " + formatMailbox(email.from) + "\r\n";
  // Written as it is, so the caller must have checked the address with IsPlainAddress().
  out += "To: " + email.to + "\r\n";
  out += "Subject: " + HeaderText(email.subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Auto-Submitted: auto-generated\r\n";
  if (!email.unsubscribe_url.empty()) {
    out += "List-Unsubscribe: <" + email.unsubscribe_url + ">\r\n";
    out += "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  }
  out += "\r\n";
  // Line ends are made CR LF before encoding, because nothing on the way can convert them inside
  // base64. The encoding also keeps long lines and any leading dots of the text out of the
  // transfer: 60 bytes give 80 characters, sent as lines of 76 and 4.
  const std::string encoded = base64(crlfText(email.body));
  for (size_t i = 0; i < encoded.size(); i += kBodyLineChars) {
    out += encoded.substr(i, kBodyLineChars) + "\r\n";
  }
  return out;
}

namespace {

// A comment's text for a plain-text mail: Markdown without its markup when `rendered` (the
// comment the mail is about) was rendered, which says COMMENT_FORMAT=markdown is on.
std::string mailText(const models::Comment& c, const models::Comment& rendered) {
  if (!rendered.ContentHTML) return c.Content;
  return text::MarkdownPlainText(c.Content);
}

}  // namespace

Email BloggerEmail(const CommentEvent& event, const Mailbox& from, std::string_view to,
                   const PageLinks& links) {
  const models::Comment& c = event.comment;
  const std::string who = authorName(c.Author);
  Email mail;
  mail.from = from;
  mail.to = std::string(to);
  // The site name and post id go in uncleaned; FormatEmail makes the subject one line through
  // HeaderText().
  mail.subject = fmt::format("{} by {} on {}{}{}{}", c.ParentID ? "New reply" : "New comment", who,
                             links.site_name, links.site_name.empty() ? "" : ": ", c.PostID,
                             event.pending ? " (awaiting approval)" : "");
  std::string& b = mail.body;
  const std::string address = label(c.Author.Email);
  b = fmt::format("{} (user \"{}\", {}) wrote on {}:\n\n{}\n\n", who, label(c.Author.Username),
                  address.empty() ? "no e-mail" : address, label(c.PostID),
                  block(mailText(c, c), "  ", kCommentBytes));
  if (c.ParentID) {
    b += fmt::format("Comment {}, a reply to comment {}.\n", c.ID, *c.ParentID);
  } else {
    b += fmt::format("Comment {}.\n", c.ID);
  }
  if (event.pending) {
    b += "It waits for your approval before it is shown.\n";
    // Without a moderation page the e-mail points to the page of the post, and without that either
    // the line is left out.
    const std::string& where = links.moderation_url.empty() ? links.page_url : links.moderation_url;
    if (!where.empty()) b += fmt::format("Approve or refuse it: {}\n", where);
  } else if (!links.comment_url.empty()) {
    b += fmt::format("Read it on the page: {}\n", links.comment_url);
  }
  return mail;
}

// Goes to the parent comment's author, so `parent` must come with its author loaded. The caller
// checks that this address may get e-mails; nothing here does.
Email ReplyEmail(const models::Comment& reply, const models::Comment& parent, const Mailbox& from,
                 std::string_view unsubscribe_url, const PageLinks& links) {
  const std::string who = authorName(reply.Author);
  const std::string site = label(links.site_name);
  // With a site name, the blog is named and the post id follows it.
  const std::string place =
      site.empty() ? label(parent.PostID) : fmt::format("{} ({})", site, label(parent.PostID));
  Email mail;
  mail.from = from;
  mail.to = parent.Author.Email;
  mail.subject = fmt::format("{} replied to your comment on {}", who,
                             site.empty() ? label(parent.PostID) : site);
  mail.unsubscribe_url = std::string(unsubscribe_url);
  // Carries its own blank line, so leaving it out leaves no gap in the body.
  const std::string read =
      links.comment_url.empty() ? "" : fmt::format("Read it and answer: {}\n\n", links.comment_url);
  mail.body = fmt::format(
      "Hello {},\n\n{} replied to your comment on {}:\n\n{}\n\n{}Your comment:\n{}\n\n-- \nYou "
      "get this e-mail because you commented on {}.\nTo get no more e-mails about replies, "
      "open:\n{}\n",
      authorName(parent.Author), who, place, block(mailText(reply, reply), "  ", kCommentBytes),
      read, block(mailText(parent, reply), "> ", kQuotedParentChars), place, unsubscribe_url);
  return mail;
}

// Folds ASCII letters only, whatever the locale; other bytes stay as they are. Confirmations are
// looked up by this form, so a change here would miss rows stored under the old one.
std::string FoldAddress(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 256 random bits as 43 URL characters. Empty means the random generator failed, and callers must
// then stop rather than send a link.
std::string NewLinkToken() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return "";
  return base64URL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Hashes the token's characters, not the 32 bytes they encode, so a token from a link can be
// looked up without decoding it.
std::string LinkTokenHash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Email ConfirmAddressEmail(const Mailbox& from, std::string_view to, std::string_view blog,
                          std::string_view url, int valid_days, std::string_view site_name) {
  Email mail;
  mail.from = from;
  mail.to = std::string(to);
  mail.subject = "Confirm your address for reply e-mails";
  if (!site_name.empty()) mail.subject += " from " + std::string(site_name);
  mail.body = fmt::format(
      "Hello,\n\nsomeone commented on {} and gave this address. To get an e-mail when "
      "someone replies to your comments, confirm the address within {} days:\n{}\n\nIf "
      "that was not you, ignore this e-mail: without the confirmation, no e-mail about "
      "replies is sent to this address.\n",
      blog, valid_days, url);
  return mail;
}

Email EmailLinkEmail(const Mailbox& from, std::string_view to, std::string_view blog,
                     std::string_view url, int64_t valid_minutes, std::string_view site_name) {
  Email mail;
  mail.from = from;
  mail.to = std::string(to);
  mail.subject = "Your sign-in link";
  if (!site_name.empty()) mail.subject += " for " + std::string(site_name);
  // Below one minute the number is replaced by words, so the text does not promise "0 minutes"; 1
  // gives "1 minute" and 15 gives "15 minutes".
  const std::string lifetime =
      valid_minutes >= 1 ? fmt::format("{} minute{}", valid_minutes, valid_minutes == 1 ? "" : "s")
                         : std::string("less than a minute");
  mail.body = fmt::format(
      "Hello,\n\nsomeone asked to sign in to {} with this address. To sign in, open this "
      "link within {}; it works once:\n{}\n\nIf that was not you, ignore this e-mail: "
      "nobody signs in without the link.\n",
      blog, lifetime, url);
  return mail;
}

// Signing with a derived key keeps the sign-in secret itself out of these tokens' MACs. The same
// secret gives the same key, so links outlast a restart.
std::string UnsubscribeKey(std::string_view jwt_secret) {
  return hmacSHA256(jwt_secret, kUnsubscribeLabel);
}

namespace {

// The purpose is part of what is signed but not of the token: user 42 gets "42." and the MAC of
// "unsubscribe:42", which fails as a resubscribe token. There is no expiry in it.
std::string signedToken(std::string_view key, std::string_view purpose, uint64_t user_id) {
  const std::string id = std::to_string(user_id);
  return id + "." + base64URL(hmacSHA256(key, std::string(purpose) + ":" + id));
}

std::optional<uint64_t> verifySigned(std::string_view key, std::string_view purpose,
                                     std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id_text = token.substr(0, dot);
  // Only the canonical decimal form, so each user has exactly one token.
  const auto id = text::ParseDigits(id_text);
  // "042" parses to 42 but prints as "42", so it is refused; 0 is no user.
  if (!id || *id == 0 || std::to_string(*id) != id_text) return std::nullopt;
  const std::string want = signedToken(key, purpose, *id);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ, so it does not tell how much of
  // a guess was right.
  if (want.size() != token.size() || CRYPTO_memcmp(want.data(), token.data(), want.size()) != 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::string UnsubscribeToken(std::string_view key, uint64_t user_id) {
  return signedToken(key, "unsubscribe", user_id);
}

std::optional<uint64_t> VerifyUnsubscribeToken(std::string_view key, std::string_view token) {
  return verifySigned(key, "unsubscribe", token);
}

std::string ResubscribeToken(std::string_view key, uint64_t user_id) {
  return signedToken(key, "resubscribe", user_id);
}

std::optional<uint64_t> VerifyResubscribeToken(std::string_view key, std::string_view token) {
  return verifySigned(key, "resubscribe", token);
}

}  // namespace notify
