#pragma once

// What a notification says and how it is signed: the webhook body and its signature, the
// e-mail messages with their headers, and the signed unsubscribe tokens. Pure functions of
// their arguments, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/models.h"
#include "internal/notify/events.h"

namespace notify {

// "comment.created" for a top-level comment, "reply.created" for a comment with a parent id.
std::string_view EventName(const models::Comment& comment);

// Where a comment can be read, for the texts that point to it; empty parts are left out, and
// with all of them empty every text is as without links.
struct PageLinks {
  std::string site_name;       // SITE_NAME
  std::string page_url;        // the article (PAGE_URL)
  std::string comment_url;     // page_url + "#comment-<id>"
  std::string moderation_url;  // MODERATION_URL
};

// {"event":..,"post_id":..,"pending":..,"comment":{..}}, with "url" and "comment_url" after
// "post_id" when the page is known; the comment in its public form (the author's e-mail left
// empty), since a webhook may point at a third-party service.
std::string WebhookBody(const CommentEvent& event, const PageLinks& links = {});

// Lowercase hex HMAC-SHA256 of `text` keyed with `secret`. Of the WebhookSignedText, it is the
// part after "sha256=" of the X-Wrenfold-Signature header.
std::string SignatureHex(std::string_view secret, std::string_view text);

// What the webhook signature covers: the X-Wrenfold-Timestamp value, ".", the
// X-Wrenfold-Delivery value, "." and the body as sent. Neither header value holds a ".".
std::string WebhookSignedText(std::string_view timestamp, std::string_view delivery,
                              std::string_view body);

// A bare address "local@domain" of printable ASCII without blanks, quotes, brackets, commas
// or other specials, at most 254 bytes. Anything else is never handed to SMTP or a header.
bool IsPlainAddress(std::string_view address);

// A mailbox as an operator writes it, "addr" or "Display Name <addr>".
struct Mailbox {
  std::string name;  // may be empty; UTF-8
  std::string address;
};
// Nothing when the text holds a control character or the address is not plain.
std::optional<Mailbox> ParseMailbox(std::string_view text);

// `text` made safe for one header value: control characters (line breaks included) become
// blanks, runs of blanks one blank, at most `max_chars` code points; written as RFC 2047
// encoded words (UTF-8, base64, folded) unless it is short printable ASCII.
std::string HeaderText(std::string_view text, size_t max_chars = 150);

// "Sun, 20 Dec 2026 19:04:49 +0000" for the instant in its own offset.
std::string MailDate(const models::Time& t);

struct Email {
  Mailbox from;
  std::string to;  // a plain address
  std::string subject;
  std::string body;             // UTF-8 text, any line ends
  std::string unsubscribe_url;  // "" for none; else List-Unsubscribe and one-click headers
};

// The whole message as SMTP carries it: headers, a blank line and the body in base64, CRLF
// line ends throughout. `message_id` is the part inside the angle brackets.
std::string FormatEmail(const Email& email, const models::Time& date, std::string_view message_id);

// In the texts of both e-mails, names, user names, addresses and post ids are labels: one line
// each, control characters as blanks. A comment's text keeps its lines, each indented by two
// blanks (a quoted parent: "> "), so that it cannot pass for a line of the mail's own.

// The e-mail to the blogger about a new comment or reply.
// A shown comment links to itself on the page, a held one to the moderation page (or else the
// article).
Email BloggerEmail(const CommentEvent& event, const Mailbox& from, std::string_view to,
                   const PageLinks& links = {});
// The e-mail to the author of `parent` about `reply` (both with their authors loaded); the
// links are the reply's.
Email ReplyEmail(const models::Comment& reply, const models::Comment& parent, const Mailbox& from,
                 std::string_view unsubscribe_url, const PageLinks& links = {});

// The address in ASCII lower case: one form for every spelling of one mailbox. Plain addresses
// only (IsPlainAddress).
std::string FoldAddress(std::string_view address);

// A token for a mailed link: 32 random bytes in base64url (43 characters); "" when the system
// has no randomness to give. Only its hash (LinkTokenHash, lowercase hex SHA-256) is stored.
std::string NewLinkToken();
std::string LinkTokenHash(std::string_view token);

// The e-mail that asks the owner of `to` to confirm it for reply e-mails. Fixed text: nothing
// in it comes from the commenter but the address it goes to, so it cannot carry anyone's
// message. `blog` is what the text calls the blog; a `site_name` is also named in the subject.
Email ConfirmAddressEmail(const Mailbox& from, std::string_view to, std::string_view blog,
                          std::string_view url, int valid_days, std::string_view site_name = {});
// The e-mail with a one-time sign-in link, fixed text as above.
Email EmailLinkEmail(const Mailbox& from, std::string_view to, std::string_view blog,
                     std::string_view url, int64_t valid_minutes, std::string_view site_name = {});

// Unsubscribe tokens: "<user id>.<base64url HMAC-SHA256>", keyed with a key derived from the
// token secret so that neither can stand in for the other.
std::string UnsubscribeKey(std::string_view jwt_secret);
std::string UnsubscribeToken(std::string_view key, uint64_t user_id);
// The user id of a token made with `key`; nothing for any other text.
std::optional<uint64_t> VerifyUnsubscribeToken(std::string_view key, std::string_view token);
// The same for taking an opt-out back: signed apart, so that neither token passes for the
// other.
std::string ResubscribeToken(std::string_view key, uint64_t user_id);
std::optional<uint64_t> VerifyResubscribeToken(std::string_view key, std::string_view token);

}  // namespace notify
