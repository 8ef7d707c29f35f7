/*
 * Checks the notification settings, then turns comment events into webhook POSTs and e-mails and
 * carries them out with libcurl. CheckSettings reduces the configuration to the parts that can
 * work, and the Notifier opens a channel for each configured URL. Request threads only push a job,
 * so database lookups and message building run later on a channel's worker. A job yields finished
 * Delivery values, which postWebhook or sendEmail then attempts, answering with an Outcome that
 * says whether another try makes sense. Drain must end the workers before the counters they share
 * with it are read.
 */
#include "internal/notify/notifier.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "internal/database/comments.h"
#include "internal/database/mail_links.h"
#include "internal/database/notify.h"
#include "internal/database/store.h"
#include "internal/models/time.h"
#include "internal/notify/curl_api.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace notify {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound for the configured retries: a setting of 50 becomes 20 in CheckSettings.
constexpr int kMaxRetries = 20;
constexpr size_t kMaxAnswerBytes = 64 << 10;
constexpr std::string_view kUserAgent = "wrenfold-notify";

// Messages can carry configuration entries and error texts from outside, so control characters are
// escaped and one message cannot break into several log lines.
void log(std::string_view message) { utils::LogStderr("notify: " + utils::EscapeControl(message)); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F may be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  const std::string l = lower(url);
  for (std::string_view s : schemes) {
    if (l.starts_with(s) && l.size() > s.size()) return true;
  }
  return false;
}

// Strips blanks and tabs at both ends; text of nothing else gives "". For " a@b " the first kept
// index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain.
std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Only called once Curl() has loaded the library: a Notifier is made only then, and send()
// checks it first.
const CurlApi& api() { return *Curl(); }

// Loopback relays often speak no TLS; anywhere else a password must not cross in clear.
bool isLoopbackHost(const std::string& url) {
  // The constructor asks this even when no e-mail is configured and libcurl may not be loaded.
  // Each failure here answers false, which selects the strict TLS options in sendEmail.
  if (Curl() == nullptr) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(api().url(), api().url_cleanup);
  if (!u || api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (api().url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const std::string h = lower(host);
  // libcurl allocated the host string, so its own free function must release it; `h` is a separate
  // copy.
  api().free(host);
  return h == "localhost" || h == "[::1]" || h.starts_with("127.");
}

// Two digits per byte: randomHex(16) gives 32 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Uniqueness, not secrecy, is what a Message-ID needs.
    const auto t = Clock::now().time_since_epoch().count();
    // Spreads the clock value over the bytes, lowest first. The modulo keeps the shift at 56 bits
    // or less, so from byte 8 on the same eight bytes repeat.
    for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(t >> (8 * (i % 8)));
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { api().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A receiver's answer body is counted and dropped (its text is never logged); one longer than
// kMaxAnswerBytes ends the transfer.
size_t discardBody(char*, size_t size, size_t n, void* userdata) {
  // The counter lives in postWebhook and adds up over all calls of one transfer, since an answer
  // may arrive in many pieces.
  auto* seen = static_cast<size_t*>(userdata);
  *seen += size * n;
  // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which
  // postWebhook tells apart from a real failure.
  return *seen > kMaxAnswerBytes ? 0 : size * n;
}

// libcurl calls this regularly during a transfer, and a nonzero answer aborts it. The atomic holds
// steady_clock ticks and is read afresh each time, so a cut-off moved during the transfer still
// takes effect.
int cutAtDeadline(void* cut_at, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto at = static_cast<const std::atomic<Clock::rep>*>(cut_at)->load();
  return Clock::now().time_since_epoch().count() >= at ? 1 : 0;
}

// The part of the message not yet handed to libcurl. It is only a view, so the delivery's body
// must outlive the transfer.
struct Reader {
  std::string_view data;
};

// Hands out the message in pieces; returning 0 tells libcurl that the upload is complete. With a
// 100-byte message and a 64-byte buffer the calls return 64, 36 and then 0.
size_t readMessage(char* buf, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<Reader*>(userdata);
  const size_t take = std::min(size * n, r->data.size());
  r->data.copy(buf, take);
  r->data.remove_prefix(take);
  return take;
}

// `errbuf` must be zero-terminated even if libcurl wrote nothing to it, which is why sendEmail
// zero-fills it before the transfer.
std::string curlError(CURLcode code, const char* errbuf) {
  std::string text = api().easy_strerror(code);
  if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
  return text;
}

}  // namespace

// The order of the checks matters. Reply e-mails and sign-in links lose their switch first when
// PUBLIC_URL is absent, so SMTP is examined only if something would still send mail, and libcurl
// is loaded only if some part is left.
Settings CheckSettings(const config::Config& cfg, const std::string& public_url,
                       std::vector<std::string>& problems) {
  const config::NotifyConfig& n = cfg.Notify;
  Settings s;
  if (!n.WebhookURL.empty()) {
    if (hasScheme(n.WebhookURL, {"http://", "https://"})) {
      s.webhook_url = n.WebhookURL;
      s.webhook_secret = n.WebhookSecret;
      if (s.webhook_secret.empty()) {
        problems.push_back("NOTIFY_WEBHOOK_SECRET is empty: webhook requests go out unsigned");
      }
    } else {
      problems.push_back("NOTIFY_WEBHOOK_URL is not an http:// or https:// URL: no webhook");
    }
  }

  for (size_t start = 0; start <= n.Email.size() && !n.Email.empty();) {
    size_t comma = n.Email.find(',', start);
    if (comma == std::string::npos) comma = n.Email.size();
    const std::string entry = trim(std::string_view(n.Email).substr(start, comma - start));
    if (IsPlainAddress(entry)) {
      s.blogger.push_back(entry);
    } else if (!entry.empty()) {
      problems.push_back(fmt::format("Ignoring malformed NOTIFY_EMAIL entry \"{}\"", entry));
    }
    start = comma + 1;
  }
  s.replies = n.Replies;
  if (s.replies && public_url.empty()) {
    problems.push_back(
        "NOTIFY_REPLIES=on needs PUBLIC_URL for the unsubscribe link: no reply e-mails");
    s.replies = false;
  }

  s.email_login = cfg.EmailLogin.Enabled;
  if (s.email_login && public_url.empty()) {
    problems.push_back("EMAIL_LOGIN=on needs PUBLIC_URL for the sign-in link: no sign-in links");
    s.email_login = false;
  }

  // With nobody to write to, broken SMTP settings are not reported, because nothing would use
  // them.
  if (!s.blogger.empty() || s.replies || s.email_login) {
    std::optional<Mailbox> from = ParseMailbox(n.SMTPFrom);
    if (!hasScheme(n.SMTPURL, {"smtp://", "smtps://"})) {
      problems.push_back("SMTP_URL is not an smtp:// or smtps:// URL: no e-mail is sent");
    } else if (!from) {
      problems.push_back(
          "SMTP_FROM is not an address such as Blog <blog@example.com>: no e-mail "
          "is sent");
    } else {
      s.smtp_url = n.SMTPURL;
      s.smtp_user = n.SMTPUser;
      s.smtp_password = n.SMTPPassword;
      s.from = *from;
    }
    // An empty smtp_url here means that one of the two checks above failed. Everything that needs
    // e-mail is then switched off, so that Any() counts only the webhook.
    if (s.smtp_url.empty()) {
      s.blogger.clear();
      s.replies = false;
      s.email_login = false;
    }
  }
  // Runs after the SMTP check, so the key and the confirmation rule are set only when reply
  // e-mails will really be attempted.
  if (s.replies) {
    s.public_url = public_url;
    s.unsubscribe_key = UnsubscribeKey(cfg.JWT.Secret);
    s.confirmed_only = true;
  }
  if (s.email_login) {
    s.public_url = public_url;
    s.email_link_lifetime = std::chrono::milliseconds(cfg.EmailLogin.LinkMS);
  }

  if (s.Any()) {
    std::string why;
    if (Curl(&why) == nullptr) {
      problems.push_back("libcurl could not be loaded (" + why + "): no notification is sent");
      // Resets everything to the defaults, so the constructor opens no channel. This has to come
      // before the assignments below, which fill in links and limits in either case.
      s = Settings{};
    }
  }

  s.links = cfg.Links;
  // Out-of-range numbers are pulled to the nearest bound without a problem text: a queue size of 0
  // becomes 1 and -3 retries become 0. The pause is at most an hour and the timeout at most ten
  // minutes. The timeout starts at 1 ms because libcurl takes 0 as no limit.
  s.queue_size = static_cast<size_t>(std::clamp<int64_t>(n.QueueSize, 1, 1'000'000));
  s.retries = static_cast<int>(std::clamp<int64_t>(n.Retries, 0, kMaxRetries));
  s.retry_delay = std::chrono::milliseconds(std::clamp<int64_t>(n.RetryMS, 0, 3'600'000));
  s.timeout = std::chrono::milliseconds(std::clamp<int64_t>(n.TimeoutMS, 1, 600'000));
  return s;
}

// The initializers read the member settings_, not the parameter, which has been moved from; this
// relies on settings_ being declared before the members built from it. The channels are made last,
// in the body, because their workers call back into this object.
Notifier::Notifier(database::Handle& db, Settings settings)
    : db_(db),
      settings_(std::move(settings)),
      smtp_loopback_(isLoopbackHost(settings_.smtp_url)),
      confirmations_(settings_.confirmed_only
                         ? std::optional<AddressConfirmations>(
                               std::in_place, settings_.from, settings_.public_url,
                               settings_.blogger, settings_.client_mail_gate,
                               settings_.links.SiteName)
                         : std::nullopt) {
  if (!settings_.webhook_url.empty()) {
    webhook_ = std::make_unique<Channel>(
        "webhook", limits(),
        [this](const Delivery& d, const Attempt& a) { return postWebhook(d, a); });
  }
  if (!settings_.smtp_url.empty()) {
    mail_ = std::make_unique<Channel>(
        "e-mail", limits(),
        [this](const Delivery& d, const Attempt& a) { return sendEmail(d, a); });
  }
}

Notifier::~Notifier() { Drain(Clock::now()); }

Channel::Limits Notifier::limits() const {
  Channel::Limits l;
  l.queue_size = settings_.queue_size;
  l.retries = settings_.retries;
  l.retry_delay = settings_.retry_delay;
  l.timeout = settings_.timeout;
  l.drop_report_every = settings_.drop_report_every;
  return l;
}

// Without a page pattern both the page and the comment link stay empty, while the site name and
// moderation link are still set. Otherwise comment 7 gets the page's URL followed by "#comment-7".
PageLinks Notifier::pageLinks(const models::Comment& comment) const {
  PageLinks out;
  out.site_name = settings_.links.SiteName;
  out.moderation_url = settings_.links.ModerationURL;
  if (settings_.links.Page) {
    out.page_url = settings_.links.Page->Expand(comment.PostID);
    out.comment_url = fmt::format("{}#comment-{}", out.page_url, comment.ID);
  }
  return out;
}

// Decides cheaply, without the database, whether a mail job is worth queueing. The answer is only
// a maybe: a shown comment queues one whenever confirmations are on, and the worker may still find
// nothing to send.
void Notifier::CommentCreated(const CommentEvent& event) {
  const models::Comment& c = event.comment;
  const std::string about = fmt::format("comment {}", c.ID);
  // A reply waiting for approval is mailed when it is approved.
  const bool reply_mail = settings_.replies && c.ParentID && !event.pending;
  // The author of a shown comment may still have to confirm the address for reply e-mails.
  const bool confirmation = confirmations_ && !event.pending;
  const bool mail = mail_ && (!settings_.blogger.empty() || reply_mail || confirmation);
  if (!webhook_ && !mail) return;
  // One copy for both channels: a queued event holds the comment and its author's record.
  auto shared = std::make_shared<const CommentEvent>(event);
  if (webhook_) {
    webhook_->Push(about, [this, shared] {
      Delivery d;
      d.what = fmt::format("webhook for comment {}", shared->comment.ID);
      d.body = WebhookBody(*shared, pageLinks(shared->comment));
      d.event_name = std::string(EventName(shared->comment));
      // Drawn while the delivery is made, not in postWebhook, so that repeated attempts carry the
      // same id and a receiver can recognize them.
      d.id = randomHex(16);
      return std::vector<Delivery>{std::move(d)};
    });
  }
  if (mail) mail_->Push(about, [this, shared] { return mails(*shared, false); });
}

void Notifier::CommentApproved(const CommentEvent& event) {
  // Only reply e-mails, and the author's confirmation e-mail, follow an approval; the rest was
  // sent when the comment was made.
  if (!mail_ || !settings_.replies || (!event.comment.ParentID && !confirmations_)) return;
  // The event is captured by value, since the caller's reference may be gone by the time the
  // worker runs the job.
  mail_->Push(fmt::format("comment {}", event.comment.ID),
              [this, event] { return mails(event, true); });
}

bool Notifier::SendLater(MailMaker make, std::string what) {
  if (!mail_) return false;
  // The session is opened inside the job, so it belongs to the worker. An error gives a log line
  // and no delivery, an empty result gives no delivery at all, and an e-mail gives exactly one.
  return mail_->Push(what, [this, make = std::move(make), what] {
    std::vector<Delivery> out;
    database::Session session(db_);
    auto mail = make(session);
    if (!mail) {
      log(fmt::format("{} not sent: {}", what, mail.error().message));
    } else if (*mail) {
      out.push_back(email(**mail, what));
    }
    return out;
  });
}

// Two passes are needed: the first tells both channels to drain, the second waits for them.
// Joining within the first pass would leave the second channel without its deadline until the
// first had finished.
size_t Notifier::Drain(Clock::time_point deadline) {
  for (Channel* ch : {webhook_.get(), mail_.get()}) {
    if (ch != nullptr) ch->BeginDrain(deadline);
  }
  size_t left = 0;
  for (Channel* ch : {webhook_.get(), mail_.get()}) {
    if (ch != nullptr) left += ch->Join();
  }
  // The workers have ended: what the mail worker counted is now this thread's.
  noteUnconfirmed(true);
  return left;
}

// A new comment held for approval yields only the blogger's mails; its approval later adds the
// other two kinds. A shown reply with two blogger addresses can yield four deliveries: two to the
// blogger, one reply e-mail and one confirmation. Each is retried on its own.
std::vector<Delivery> Notifier::mails(const CommentEvent& event, bool approved) {
  std::vector<Delivery> out;
  const models::Comment& c = event.comment;
  if (!approved) {
    for (const std::string& to : settings_.blogger) {
      out.push_back(email(BloggerEmail(event, settings_.from, to, pageLinks(c)),
                          fmt::format("e-mail to the blogger about comment {}", c.ID)));
    }
  }
  if (settings_.replies && c.ParentID && (approved || !event.pending)) {
    if (auto d = replyDelivery(c)) out.push_back(std::move(*d));
  }
  if (confirmations_ && (approved || !event.pending)) {
    if (auto d = confirmationDelivery(event, approved)) out.push_back(std::move(*d));
  }
  return out;
}

// An error is logged and skipped, so it does not cost the other e-mails of the same event.
std::optional<Delivery> Notifier::confirmationDelivery(const CommentEvent& event, bool approved) {
  database::Session session(db_);
  // An administrator's approval is not the author's doing: no client allowance is taken.
  auto mail = confirmations_->ForAuthor(session, event.comment,
                                        approved ? std::string_view() : event.client);
  if (!mail) {
    log(fmt::format("confirmation e-mail for comment {} skipped: {}", event.comment.ID,
                    mail.error().message));
    return std::nullopt;
  }
  if (!*mail) return std::nullopt;
  return email(**mail, fmt::format("confirmation e-mail for comment {}", event.comment.ID));
}

// Takes no lock, because only the mail worker calls it until Drain has joined that thread. The
// first skip is written at once as 1; five more within the minute are only counted, and the next
// one after 61 seconds writes 6.
void Notifier::noteUnconfirmed(bool final_report) {
  if (!final_report) ++unconfirmed_unreported_;
  const auto now = Clock::now();
  const bool due = !unconfirmed_reported_at_ || now - *unconfirmed_reported_at_ >= 1min;
  if (unconfirmed_unreported_ == 0 || (!due && !final_report)) return;
  log(fmt::format("{} reply e-mail(s) not sent: the address is not confirmed",
                  unconfirmed_unreported_));
  unconfirmed_unreported_ = 0;
  unconfirmed_reported_at_ = now;
}

// The caller must have checked that ParentID is set. Each check below can end in no e-mail, and a
// failed lookup counts as a no: the mail goes out only when confirmation and subscription were
// actually read.
std::optional<Delivery> Notifier::replyDelivery(const models::Comment& reply) {
  database::Session session(db_);
  auto parent = database::FindComment(session, *reply.ParentID);
  if (!parent) {
    // A parent that no longer exists is an ordinary case and stays silent; only real database
    // errors are logged.
    if (!parent.error().IsNotFound()) {
      log(fmt::format("reply e-mail for comment {} skipped: {}", reply.ID, parent.error().message));
    }
    return std::nullopt;
  }
  // LoadAuthors works on a list, hence the list of one. Its result is dropped because an author
  // whose ID is still 0 afterwards ends the matter below.
  std::vector<models::Comment> one{std::move(*parent)};
  (void)database::LoadAuthors(session, one);
  const models::Comment& p = one.front();
  const std::string& to = p.Author.Email;
  // No mail without an author record, for a reply to one's own comment, or to an address that
  // could not go into a header.
  if (p.Author.ID == 0 || p.UserID == reply.UserID || !IsPlainAddress(to)) return std::nullopt;
  // Guests and imported commenters never agreed to mail from this blog: only an account whose
  // owner signs in with a password, and then confirms the address, gets reply e-mails.
  if (p.Author.IsGuest()) return std::nullopt;
  // The blogger hears of every comment already (in any letter case of the address).
  if (IsBloggerAddress(settings_.blogger, to)) return std::nullopt;
  if (settings_.confirmed_only) {
    auto confirmed = database::IsAddressConfirmed(session, p.UserID, FoldAddress(to));
    if (!confirmed) {
      log(fmt::format("reply e-mail for comment {} skipped: {}", reply.ID,
                      confirmed.error().message));
      return std::nullopt;
    }
    if (!*confirmed) {
      noteUnconfirmed();
      return std::nullopt;
    }
  }
  auto out = database::IsUnsubscribed(session, p.UserID);
  if (!out) {
    log(fmt::format("reply e-mail for comment {} skipped: {}", reply.ID, out.error().message));
    return std::nullopt;
  }
  if (*out) return std::nullopt;
  // The token is made for the parent's author, who receives the mail, not for the one who replied.
  // It consists of digits, a dot and base64url characters, so it needs no escaping in the query.
  const std::string url = settings_.public_url + "/api/notify/unsubscribe?token=" +
                          UnsubscribeToken(settings_.unsubscribe_key, p.UserID);
  return email(ReplyEmail(reply, p, settings_.from, url, pageLinks(reply)),
               fmt::format("reply e-mail about comment {}", reply.ID));
}

Delivery Notifier::email(const Email& mail, std::string what) {
  const std::string& from = mail.from.address;
  const std::string domain = from.substr(from.find('@') + 1);
  Delivery d;
  d.what = std::move(what);
  d.recipient = mail.to;
  d.body = FormatEmail(mail, models::Now(), randomHex(16) + "@" + domain);
  return d;
}

// One attempt. The Outcome holds whether it was delivered, whether a retry may help, and the error
// text. A missing library is final, while a transfer that cannot be started may work later.
Outcome Notifier::postWebhook(const Delivery& d, const Attempt& a) {
  std::string why;
  if (Curl(&why) == nullptr) return {false, false, "libcurl could not be loaded: " + why};
  CurlPtr curl(api().easy_init());
  if (!curl) return {false, true, "cannot start a transfer"};
  SlistPtr headers;
  auto add = [&](const std::string& h) {
    // Appending returns the head of the list, so ownership is released to the call and taken back
    // from its result. libcurl copies the text, which lets callers pass temporaries.
    headers.reset(api().slist_append(headers.release(), h.c_str()));
  };
  add("Content-Type: application/json; charset=utf-8");
  // The time of this attempt, so that a receiver's replay window holds for retries too.
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  add("X-Wrenfold-Event: " + d.event_name);
  add("X-Wrenfold-Timestamp: " + timestamp);
  add("X-Wrenfold-Delivery: " + d.id);
  // Signed anew on each attempt, because the timestamp is part of the signed text.
  if (!settings_.webhook_secret.empty()) {
    add("X-Wrenfold-Signature: sha256=" +
        SignatureHex(settings_.webhook_secret, WebhookSignedText(timestamp, d.id, d.body)));
  }
  // A header name without a value removes the "Expect: 100-continue" that libcurl may add to
  // larger posts, and with it the wait for the receiver's go-ahead.
  add("Expect:");
  size_t seen = 0;
  CURL* c = curl.get();
  api().easy_setopt(c, CURLOPT_URL, settings_.webhook_url.c_str());
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Attempts run on a worker thread, where libcurl must not use signals for its timeouts.
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Unlike the string options above, the body is not copied: libcurl reads it from `d` during the
  // transfer. The explicit size means it need not end at a zero byte.
  api().easy_setopt(c, CURLOPT_POSTFIELDS, d.body.data());
  api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.body.size()));
  api().easy_setopt(c, CURLOPT_TIMEOUT_MS, a.timeout_ms);
  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &seen);
  // Progress reporting is off by default, and without this line cutAtDeadline would never be
  // called.
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cutAtDeadline);
  // The cast only fits the option's untyped pointer; cutAtDeadline reads the value and never
  // writes it.
  api().easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<Clock::rep>*>(a.cut_at));
  const CURLcode rc = api().easy_perform(c);
  // A write error with a known status means that discardBody cut off a long answer. The status
  // then decides: a 200 with 100 KB of text counts as delivered.
  long status = 0;
  api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only libcurl's fixed text for the code: its detailed message names the host.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0)) {
    return {false, true, api().easy_strerror(rc)};
  }
  if (status >= 200 && status < 300) return {true, false, ""};
  // Timeouts, rate limits and server errors may pass, so 429 and 503 are tried again. Other
  // answers such as 404 are final, and so is a redirect, since following redirects is not turned
  // on.
  const bool retry = status == 408 || status == 425 || status == 429 || status >= 500;
  return {false, retry, fmt::format("the receiver answered {}", status)};
}

// One attempt to hand the finished message to the SMTP server. The envelope is set apart from the
// message: its sender comes from the settings and its single recipient from the delivery.
Outcome Notifier::sendEmail(const Delivery& d, const Attempt& a) {
  std::string why;
  if (Curl(&why) == nullptr) return {false, false, "libcurl could not be loaded: " + why};
  CurlPtr curl(api().easy_init());
  if (!curl) return {false, true, "cannot start a transfer"};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  SlistPtr rcpt(api().slist_append(nullptr, ("<" + d.recipient + ">").c_str()));
  const std::string from = "<" + settings_.from.address + ">";
  Reader reader{d.body};
  CURL* c = curl.get();
  api().easy_setopt(c, CURLOPT_URL, settings_.smtp_url.c_str());
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  api().easy_setopt(c, CURLOPT_USE_SSL, smtp_loopback_ ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  if (smtp_loopback_) {
    // A relay on this machine often has a self-signed certificate (Debian's postfix does);
    // the connection never leaves the host, so there is nothing for a check to protect.
    api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Without a user name no credentials are set, and a password alone is ignored.
  if (!settings_.smtp_user.empty()) {
    api().easy_setopt(c, CURLOPT_USERNAME, settings_.smtp_user.c_str());
    api().easy_setopt(c, CURLOPT_PASSWORD, settings_.smtp_password.c_str());
  }
  api().easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  api().easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  api().easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
  api().easy_setopt(c, CURLOPT_READDATA, &reader);
  // Makes the transfer send a message, which libcurl then fetches through readMessage.
  api().easy_setopt(c, CURLOPT_UPLOAD, 1L);
  api().easy_setopt(c, CURLOPT_TIMEOUT_MS, a.timeout_ms);
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cutAtDeadline);
  api().easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<Clock::rep>*>(a.cut_at));
  const CURLcode rc = api().easy_perform(c);
  if (rc == CURLE_OK) return {true, false, ""};
  long code = 0;
  // For SMTP this is the server's last reply, or 0 if none came. A 451 or a failed connection is
  // therefore retried and a 550 is not; a refused TLS upgrade or a malformed URL would fail the
  // same way again.
  api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A 5xx reply (unknown mailbox, refused sender) and refused credentials stay refused.
  const bool retry = !(code >= 500 && code < 600) && rc != CURLE_LOGIN_DENIED &&
                     rc != CURLE_USE_SSL_FAILED && rc != CURLE_URL_MALFORMAT;
  std::string error = curlError(rc, errbuf.data());
  if (code != 0) error += fmt::format(", server reply {}", code);
  return {false, retry, error};
}

}  // namespace notify
