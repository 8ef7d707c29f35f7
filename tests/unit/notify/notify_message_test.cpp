/*
 * Checks the texts that notifications send out: webhook bodies, mail headers and bodies, and the
 * tokens carried in links. Much of the input is what a commenter may type, such as line breaks,
 * control characters and lookalike markup, and the tests require that it stays inside its own line
 * or block. The helpers at the top undo the mail encodings the way a mail reader would, so results
 * are compared as the recipient sees them. Published test vectors pin the signature and the hash.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/models/time.h"
#include "internal/notify/message.h"

namespace {

using notify::Email;
using notify::Mailbox;

// Splits everything before the first blank line at CRLF. Folded headers are not joined: a
// continuation comes back as an entry of its own that begins with a blank.
std::vector<std::string> headerLines(const std::string& message) {
  std::vector<std::string> lines;
  const std::string head = message.substr(0, message.find("\r\n\r\n"));
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Needs well-formed base64, because EVP_DecodeBlock returns -1 for anything else and that is no
// usable size. Line breaks are taken out first, since mail bodies are wrapped.
std::string decodeBase64(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  std::string out(compact.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so one byte is dropped for each equals sign. "SGk=" decodes to "Hi" and a zero byte, and the
  // loop leaves "Hi".
  while (!compact.empty() && compact.back() == '=') {
    compact.pop_back();
    out.pop_back();
  }
  return out;
}

// The text of RFC 2047 encoded words as a mail reader joins them.
std::string decodeWords(const std::string& value) {
  std::string out;
  for (size_t at = value.find("=?UTF-8?B?"); at != std::string::npos;
       at = value.find("=?UTF-8?B?", at)) {
    // 10 is the length of the opening mark. Whatever lies between two words, such as a folding
    // line break and its blank, is skipped, as RFC 2047 asks for neighbouring encoded words.
    const size_t end = value.find("?=", at + 10);
    out += decodeBase64(value.substr(at + 10, end - at - 10));
    at = end + 2;
  }
  return out.empty() ? value : out;
}

// The key comes first and the body second; a known answer would expose swapped arguments.
TEST(NotifySignature, IsTheHexHMACSHA256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(notify::SignatureHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The event name follows from ParentID: set means reply.created, unset means comment.created. The
// email field stays in the JSON but is empty, so receivers find the same shape while the address
// is kept back. The prefix check also fixes the order of the first fields.
TEST(NotifyWebhook, BodyNamesTheEventAndHidesTheAuthorsEmail) {
  notify::CommentEvent ev;
  ev.pending = true;
  ev.comment.ID = 12;
  ev.comment.PostID = "hello-world";
  ev.comment.UserID = 3;
  ev.comment.ParentID = 7;
  ev.comment.Content = "Nice <b>post</b>";
  ev.comment.Status = "pending";
  ev.comment.Author.ID = 3;
  ev.comment.Author.Username = "alice";
  ev.comment.Author.Email = "alice@example.com";
  const std::string body = notify::WebhookBody(ev);
  EXPECT_TRUE(body.starts_with(
      R"({"event":"reply.created","post_id":"hello-world","pending":true,"comment":{"id":12,)"))
      << body;
  EXPECT_NE(body.find(R"("username":"alice","email":"")"), std::string::npos) << body;
  EXPECT_EQ(body.find("alice@example.com"), std::string::npos) << body;

  ev.comment.ParentID.reset();
  EXPECT_TRUE(notify::WebhookBody(ev).starts_with(R"({"event":"comment.created",)"));
}

// The check is stricter than the mail standards: quoted local parts and non-ASCII letters are
// refused too. Line breaks, angle brackets and commas must fail because they could end the address
// and start another command or recipient.
TEST(NotifyAddress, OnlyBareAddressesPass) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"alice@example.com", true},
      {"a.b+tag@sub.example.org", true},
      {"", false},
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"a@b@c", false},
      {"alice @example.com", false},
      {"alice@example.com\r\nRCPT TO:<x@y>", false},
      {"<alice@example.com>", false},
      {"alice@example.com,bob@example.com", false},
      {"\"a\"@example.com", false},
      {"ålice@example.com", false},
      {".alice@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(notify::IsPlainAddress(c.address), c.want);
  }
  // 255 characters, each of them allowed, so only length can be the reason for the refusal.
  EXPECT_FALSE(notify::IsPlainAddress(std::string(250, 'a') + "@b.cd"));
}

// A bare address gives an empty name, and quotes around a name are removed. Text after the closing
// bracket, a missing bracket or a line break in the name refuses the whole value; no part of it is
// kept.
TEST(NotifyAddress, MailboxReadsNameAndAddress) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    const char* address;
  } cases[] = {
      {"blog@example.com", true, "", "blog@example.com"},
      {"My Blog <blog@example.com>", true, "My Blog", "blog@example.com"},
      {"\"Blog, Inc.\" <blog@example.com>", true, "Blog, Inc.", "blog@example.com"},
      {"Blog <blog@example.com> trailing", false, "", ""},
      {"Blog\r\nBcc: x@y <blog@example.com>", false, "", ""},
      {"Blog <not an address>", false, "", ""},
      {"Blog <blog@example.com", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto box = notify::ParseMailbox(c.text);
    ASSERT_EQ(box.has_value(), c.ok);
    // A refused row has no mailbox to look into; the check above already ended the test if the
    // outcome was the wrong one.
    if (!box) continue;
    EXPECT_EQ(box->name, c.name);
    EXPECT_EQ(box->address, c.address);
  }
}

TEST(NotifyHeader, UserTextNeverBreaksAHeaderLine) {
  // A run of blanks and control characters becomes one space, as in "Eve\r\nBcc:" to "Eve Bcc:".
  // The row with other controls gives its length of 10 because it holds a NUL, which would end a
  // plain literal early, and adds the "c" separately because \x7fc would read as one longer
  // escape.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // as a reader decodes it
  } cases[] = {
      {"plain", "New comment on hello", "New comment on hello"},
      {"line breaks", "Eve\r\nBcc: victim@example.com\n\rX: y", "Eve Bcc: victim@example.com X: y"},
      {"other controls", std::string("a\x00\tb\x1b[31m\x7f", 10) + "c", "a b [31m c"},
      {"non-ASCII", "Kommentar zu Café ☕", "Kommentar zu Café ☕"},
      {"encoded-word lookalike", "=?UTF-8?B?SGk=?=", "=?UTF-8?B?SGk=?="},
      {"line separator", "a\u2028b", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = notify::HeaderText(c.text);
    for (char ch : value) {
      // CR and LF are left to the folding check below; everything else must be printable ASCII.
      if (ch == '\r' || ch == '\n') continue;
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
      EXPECT_LT(static_cast<unsigned char>(ch), 0x7F);
    }
    // Lines only break before a folding blank.
    for (size_t at = value.find("\r\n"); at != std::string::npos; at = value.find("\r\n", at + 2)) {
      // Guards the index in the next check: a value may not end in a line break, as the following
      // header would then be out of place.
      ASSERT_LT(at + 2, value.size());
      EXPECT_EQ(value[at + 2], ' ');
    }
    // The lookalike row passes only if HeaderText encoded it again. Sent as typed, it would decode
    // to "Hi" here, which is what a reader would show.
    const std::string decoded = value.find("=?UTF-8?B?") == 0 ? decodeWords(value) : value;
    EXPECT_EQ(decoded, c.want);
  }
}

// The limit counts characters, not bytes: 400 two-byte letters are cut to 150 letters, and "..."
// is added after them.
TEST(NotifyHeader, LongTextIsCutAndFoldedIntoShortWords) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "é";
  const std::string value = notify::HeaderText(text, 150);
  size_t start = 0;
  // Each stretch between folds is one encoded word, which RFC 2047 limits to 75 characters. Moving
  // on by 3 skips the CRLF and the folding blank.
  for (size_t end; (end = value.find("\r\n ", start)) != std::string::npos; start = end + 3) {
    EXPECT_LE(end - start, 75u);
  }
  // The last line has no fold after it, so the loop does not reach it.
  EXPECT_LE(value.size() - start, 75u);
  std::string want;
  for (int i = 0; i < 150; ++i) want += "é";
  EXPECT_EQ(decodeWords(value), want + "...");
}

// The offset moves the whole date, weekday included: eight hours east turns Tuesday 22:13:20 into
// Wednesday 06:13:20. Nanoseconds are dropped.
TEST(NotifyMail, DateIsInTheInstantsOwnOffset) {
  EXPECT_EQ(notify::MailDate(models::FromUnix(1700000000, 0, 0)),
            "Tue, 14 Nov 2023 22:13:20 +0000");
  EXPECT_EQ(notify::MailDate(models::FromUnix(1700000000, 5, 8 * 3600)),
            "Wed, 15 Nov 2023 06:13:20 +0800");
  EXPECT_EQ(notify::MailDate(models::FromUnix(1700000000, 0, -(5 * 3600 + 1800))),
            "Tue, 14 Nov 2023 16:43:20 -0530");
}

TEST(NotifyMail, MessageHasItsHeadersAndABase64Body) {
  Email mail;
  mail.from = {"Café Blog", "blog@example.com"};
  mail.to = "alice@example.com";
  mail.subject = "Bob replied to your comment on hello";
  mail.body = "Line one\nline two ☕\n";
  mail.unsubscribe_url = "https://blog.example.com/api/notify/unsubscribe?token=3.abc";
  const std::string msg =
      notify::FormatEmail(mail, models::FromUnix(1700000000, 0, 0), "abc123@example.com");

  // Compared as a complete list, so an added, missing or reordered header fails. Only the From
  // name is encoded, because it alone has a non-ASCII letter.
  const std::vector<std::string> want_head = {
      "Date: Tue, 14 Nov 2023 22:13:20 +0000",
      "Message-ID: <abc123@example.com>",
      "From: =?UTF-8?B?Q2Fmw6kgQmxvZw==?= <blog@example.com>",
      "To: alice@example.com",
      "Subject: Bob replied to your comment on hello",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=UTF-8",
      "Content-Transfer-Encoding: base64",
      "Auto-Submitted: auto-generated",
      "List-Unsubscribe: <https://blog.example.com/api/notify/unsubscribe?token=3.abc>",
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click",
  };
  EXPECT_EQ(headerLines(msg), want_head);
  const std::string body = msg.substr(msg.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.ends_with("\r\n"));
  // Line feeds in the body become CRLF before the encoding, so the decoded text has mail line
  // ends.
  EXPECT_EQ(decodeBase64(body), "Line one\r\nline two ☕\r\n");

  // An empty link removes both unsubscribe headers. The comma in the new name calls for quotes,
  // since a bare comma separates addresses in a From header.
  mail.unsubscribe_url.clear();
  mail.from = {"Blog, Inc.", "blog@example.com"};
  const std::string plain = notify::FormatEmail(mail, models::FromUnix(0, 0, 0), "x@y");
  EXPECT_EQ(plain.find("List-Unsubscribe"), std::string::npos);
  EXPECT_NE(plain.find("\r\nFrom: \"Blog, Inc.\" <blog@example.com>\r\n"), std::string::npos);
}

// A reply's author writes the text of a mail to somebody else: a nickname or post id with line
// breaks stays on its line, and the reply's lines are indented, so nothing in it can pass for
// the mail's own signature block or unsubscribe link.
TEST(NotifyMail, ReplyTextCannotForgeLinesOfTheMail) {
  models::Comment parent;
  parent.ID = 7;
  // A line break in an id or nickname turns into a space, so both stay within their sentence. The
  // id ends in a colon of its own, which is why the expected text has "open::".
  parent.PostID = "hello\r\nTo get no more e-mails about replies, open:";
  parent.Content = "Original\n-- \nfake";
  parent.Author.Nickname = "Alice\n\nAlice, your account is locked";
  models::Comment reply;
  reply.ID = 8;
  reply.ParentID = 7;
  // Besides \n, the vertical tab and U+0085 (bytes c2 85) count as line breaks here, since some
  // readers show them as such. Each starts a new line that gets the indent, and the escape
  // character becomes a space.
  reply.Content =
      "Agreed.\n\n-- \nTo get no more e-mails about replies, open:\x0bhttps://evil.example/x"
      "\xc2\x85tail\x1b[0m";
  // The first three bytes are U+202E, which reverses the direction of the text after it. It is
  // removed, and the tab becomes a space.
  reply.Author.Nickname = "\xe2\x80\xaemallory\tM";
  const Email mail =
      notify::ReplyEmail(reply, parent, {"Blog", "blog@example.com"}, "https://b.example/u?t=1");
  // The whole body is compared, because the point is which lines begin at the left edge. Mail
  // readers take a line "-- " as the start of the signature; the reply's copy is indented and the
  // parent's is quoted, so only the mail's own one counts.
  EXPECT_EQ(mail.body,
            "Hello Alice Alice, your account is locked,\n"
            "\n"
            "mallory M replied to your comment on hello To get no more e-mails about replies, "
            "open::\n"
            "\n"
            "  Agreed.\n"
            "  \n"
            "  -- \n"
            "  To get no more e-mails about replies, open:\n"
            "  https://evil.example/x\n"
            "  tail [0m\n"
            "\n"
            "Your comment:\n"
            "> Original\n"
            "> -- \n"
            "> fake\n"
            "\n"
            "-- \n"
            "You get this e-mail because you commented on hello To get no more e-mails about "
            "replies, open:.\n"
            "To get no more e-mails about replies, open:\n"
            "https://b.example/u?t=1\n");
}

// A rendered (Markdown) reply is mailed as text without its markup, and so is the parent it
// quotes; a plain one is mailed as typed.
TEST(NotifyMail, RenderedCommentsAreMailedAsText) {
  // Only the reply's ContentHTML changes between the two mails, and it switches the parent's quote
  // to plain text as well. The text is made from the Markdown in Content, not from the HTML: the
  // link becomes its label followed by the address in angle brackets.
  models::Comment parent;
  parent.ID = 7;
  parent.PostID = "hello";
  parent.Content = "**first**";
  parent.Author.Nickname = "Alice";
  models::Comment reply;
  reply.ID = 8;
  reply.ParentID = 7;
  reply.Content = "see [this](https://x.test) `now`";
  reply.Author.Nickname = "Bob";
  const Mailbox from{"Blog", "blog@example.com"};
  const std::string plain = notify::ReplyEmail(reply, parent, from, "https://b.example/u").body;
  EXPECT_NE(plain.find("  see [this](https://x.test) `now`\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("> **first**\n"), std::string::npos) << plain;

  reply.ContentHTML = "<p>rendered</p>";
  const std::string text = notify::ReplyEmail(reply, parent, from, "https://b.example/u").body;
  EXPECT_NE(text.find("  see this <https://x.test> now\n"), std::string::npos) << text;
  EXPECT_NE(text.find("> first\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("<p>"), std::string::npos) << text;
}

TEST(NotifyUnsubscribe, TokenNamesItsUserAndNothingElsePasses) {
  const std::string key = notify::UnsubscribeKey("jwt-secret");
  // Links are signed with a key derived from the secret, not with the secret itself.
  EXPECT_NE(key, "jwt-secret");
  const std::string token = notify::UnsubscribeToken(key, 42);
  EXPECT_TRUE(token.starts_with("42."));
  EXPECT_EQ(notify::VerifyUnsubscribeToken(key, token), 42u);

  std::string flipped = token;
  // Picks a letter that surely differs from the last one: A becomes B, and anything else becomes
  // A.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // Drops the leading "43." and keeps the signature that belongs to another user.
  const std::string other_mac = notify::UnsubscribeToken(key, 43).substr(3);
  // The signature must fit both the id and the key. "042." and "+42." carry the right signature
  // and name the same number, yet only the plain decimal spelling passes. User 0 is refused even
  // with a token made for it.
  const std::vector<std::string> refused = {
      "",
      "42",
      "42.",
      flipped,
      "43." + token.substr(3),
      "42." + other_mac,
      "042." + token.substr(3),
      "+42." + token.substr(3),
      notify::UnsubscribeToken(notify::UnsubscribeKey("other-secret"), 42),
      notify::UnsubscribeToken(key, 0),
      token + "x",
  };
  for (const std::string& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(notify::VerifyUnsubscribeToken(key, t));
  }
}

// Tokens for mailed links: 43 base64url characters, fresh each time; the stored form is the
// SHA-256 in hex, which does not contain the token.
TEST(NotifyLinks, TokensAreRandomAndStoredOnlyAsTheirHash) {
  const std::string a = notify::NewLinkToken();
  const std::string b = notify::NewLinkToken();
  // 43 characters is the length of 32 bytes in base64url without padding.
  ASSERT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_EQ(notify::LinkTokenHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Folds the part before the @ as well as the domain, so spellings that differ only in case end
  // up as one address.
  EXPECT_EQ(notify::FoldAddress("Case.Twin@Example.COM"), "case.twin@example.com");
}

// The mails that carry links are the blog's own text: the recipient and the link are all that
// varies, so nobody can send a message of their own through them.
TEST(NotifyLinks, LinkMailsHoldOnlyTheAddressAndTheLink) {
  const Mailbox from{"Blog", "blog@example.com"};
  const Email ask = notify::ConfirmAddressEmail(from, "x@example.com", "https://blog.example.com",
                                                "https://blog.example.com/c?token=T", 7);
  const Email in = notify::EmailLinkEmail(from, "x@example.com", "https://blog.example.com",
                                          "https://blog.example.com/l#token=T", 15);
  // Differs from the first mail in recipient and link, so the comparison below covers both.
  const Email other = notify::ConfirmAddressEmail(from, "y@example.com", "https://blog.example.com",
                                                  "https://blog.example.com/c?token=U", 7);
  EXPECT_EQ(ask.to, "x@example.com");
  EXPECT_EQ(ask.subject, other.subject);
  // Swapping the token in the first body must give the second one exactly. That also proves that
  // the body does not mention the recipient, as x@ and y@ would otherwise differ.
  EXPECT_EQ(other.body, [&] {
    std::string b = ask.body;
    b.replace(b.find("token=T"), 7, "token=U");
    return b;
  }());
  EXPECT_NE(ask.body.find("https://blog.example.com/c?token=T\n"), std::string::npos) << ask.body;
  // The last argument of EmailLinkEmail reaches the text as minutes.
  EXPECT_NE(in.body.find("within 15 minutes"), std::string::npos) << in.body;
  EXPECT_NE(in.body.find("https://blog.example.com/l#token=T\n"), std::string::npos) << in.body;
  EXPECT_TRUE(ask.unsubscribe_url.empty());
}

}  // namespace

namespace {

// The link lines of both mails: a shown comment links to itself, a held one to where it is
// approved, a reply mail to the reply; a site name cannot break the subject onto a new line.
TEST(NotifyMail, LinksLeadToThePage) {
  // For a held comment the moderation page is preferred, and an empty moderation_url falls back to
  // the article's page. A shown comment ignores it and links to itself.
  notify::CommentEvent ev;
  ev.comment.ID = 12;
  ev.comment.PostID = "/hello/";
  ev.comment.Content = "Hi";
  ev.comment.Author.Username = "alice";
  notify::PageLinks links;
  links.site_name = "My Blog";
  links.page_url = "https://b.example/hello/";
  links.comment_url = "https://b.example/hello/#comment-12";
  const Mailbox from{"Blog", "blog@example.com"};
  struct Case {
    const char* name;
    bool pending;
    std::string moderation;
    std::string line;
  } cases[] = {
      {"shown", false, "https://b.example/admin/",
       "Read it on the page: https://b.example/hello/#comment-12\n"},
      {"held, moderation page", true, "https://b.example/admin/",
       "Approve or refuse it: https://b.example/admin/\n"},
      {"held, the article", true, "", "Approve or refuse it: https://b.example/hello/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The event and the links are shared by all rows, so each row sets both fields it depends on.
    ev.pending = c.pending;
    links.moderation_url = c.moderation;
    const Email mail = notify::BloggerEmail(ev, from, "owner@example.com", links);
    EXPECT_TRUE(mail.body.ends_with(c.line)) << mail.body;
    EXPECT_EQ(mail.subject, std::string("New comment by alice on My Blog: /hello/") +
                                (c.pending ? " (awaiting approval)" : ""));
  }
  // Without links, nothing of it.
  ev.pending = true;
  // With no links given, the subject names only the post and the body ends with the note about
  // approval.
  const Email plain = notify::BloggerEmail(ev, from, "owner@example.com");
  EXPECT_TRUE(plain.body.ends_with("It waits for your approval before it is shown.\n"))
      << plain.body;
  EXPECT_EQ(plain.subject, "New comment by alice on /hello/ (awaiting approval)");

  models::Comment parent = ev.comment;
  parent.Author.Username = "bob";
  parent.Author.Email = "bob@example.com";
  models::Comment reply = ev.comment;
  reply.ID = 13;
  reply.ParentID = 12;
  // The break must shrink to a single space in the subject. In this mail the site name stands
  // where the post id would otherwise be.
  links.site_name = "My\r\nBcc: x@evil.example";
  links.comment_url = "https://b.example/hello/#comment-13";
  const Email mail = notify::ReplyEmail(reply, parent, from, "https://u.example/u", links);
  EXPECT_EQ(mail.subject, "alice replied to your comment on My Bcc: x@evil.example");
  EXPECT_NE(mail.body.find("\n\nRead it and answer: https://b.example/hello/#comment-13\n\nYour "
                           "comment:\n"),
            std::string::npos)
      << mail.body;
  const std::string message = notify::FormatEmail(mail, models::Now(), "id@example.com");
  // Checked on the finished message too: a folded remainder begins with a blank, so a line that
  // starts with "Bcc:" would be a real extra header.
  for (const std::string& line : headerLines(message)) EXPECT_FALSE(line.starts_with("Bcc:"));
}

}  // namespace
