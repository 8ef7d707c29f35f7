#pragma once

// The notifier. Request threads hand it comment events (CommentSink) and return at once. It
// has one channel (channel.h) per way of delivery, the webhook and e-mail, each with its own
// worker thread, bounded queue and retries, so a receiver that hangs delays only its own
// channel: a dead webhook never holds back the blogger's mail. A worker turns each event into
// deliveries (a webhook POST, e-mails over SMTP) and sends them with libcurl, retrying failed
// ones with a doubling back-off. Nothing it does can delay or fail the request that caused it.
// Log lines name the delivery and the error, never an address, a URL, its host or a secret.
//
// Webhook requests carry X-Wrenfold-Timestamp (Unix seconds of the attempt) and
// X-Wrenfold-Delivery (random, the same on every attempt of one delivery); with a secret,
// X-Wrenfold-Signature signs both with the body (WebhookSignedText), so a receiver can refuse
// old or repeated requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/notify/channel.h"
#include "internal/notify/confirm.h"
#include "internal/notify/events.h"
#include "internal/notify/message.h"

namespace notify {

// The checked notification settings.
struct Settings {
  std::string webhook_url;  // "" for no webhook
  std::string webhook_secret;
  std::string smtp_url;  // "" for no e-mail
  std::string smtp_user;
  std::string smtp_password;
  Mailbox from;
  std::vector<std::string> blogger;  // plain addresses
  bool replies = false;
  std::string public_url;  // without a trailing slash; set when replies is
  std::string unsubscribe_key;
  size_t queue_size = 1000;  // per channel
  int retries = 4;
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds timeout{10000};
  // A channel's drops are written at most once per this time, as one line with their count.
  std::chrono::milliseconds drop_report_every{std::chrono::minutes(1)};
  // Reply e-mails only to addresses their owners confirmed, and a confirmation e-mail to the
  // author of a shown comment whose address is not confirmed. CheckSettings sets it with
  // `replies`.
  bool confirmed_only = false;
  // The sign-in link by e-mail (EMAIL_LOGIN=on, with e-mail and PUBLIC_URL working).
  bool email_login = false;
  std::chrono::milliseconds email_link_lifetime{900000};
  // The confirmation and sign-in e-mails one client may cause; empty: no per-client limit.
  ClientMailGate client_mail_gate;
  // The links back to the blog's pages that mails and the webhook carry (all empty: none).
  config::LinkConfig links;

  bool Any() const { return !webhook_url.empty() || !blogger.empty() || replies || email_login; }
};

// Reads the notification settings of `cfg`. `public_url` is the checked PUBLIC_URL ("" when
// unset or malformed). Each problem is one text in `problems` and switches off only the part it
// concerns (no webhook, no e-mail, no reply e-mails).
Settings CheckSettings(const config::Config& cfg, const std::string& public_url,
                       std::vector<std::string>& problems);

// Thread-safe; one per process, created by the assembly and given to the comment handler. The
// workers read through `db`, which must outlive the Notifier (or at least its Drain), each on a
// Session of its own.
class Notifier final : public CommentSink {
 public:
  // Starts a worker thread per configured channel.
  Notifier(database::Handle& db, Settings settings);
  // Stops at once (Drain with a deadline of now) if Drain was not called.
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void CommentCreated(const CommentEvent& event) override;
  void CommentApproved(const CommentEvent& event) override;

  // Queues an e-mail that `make` writes on the mail worker, on the worker's session: nothing
  // (no e-mail) or an error (one line on standard error) are fine answers. The sign-in link is
  // made so, which keeps the time of its request the same whether or not an e-mail follows.
  // `what` names it in log lines. Returns at once; false without e-mail, when the queue is
  // full or the worker has stopped (counted as the mail channel counts its drops).
  using MailMaker = std::function<utils::Result<std::optional<Email>>(database::Session&)>;
  bool SendLater(MailMaker make, std::string what);

  // Every channel delivers what it holds until `deadline`, side by side, then stops. Events
  // that arrive in the meantime are still taken. Returns the number of deliveries and events
  // left undone, over all channels.
  size_t Drain(std::chrono::steady_clock::time_point deadline);

  const Settings& settings() const { return settings_; }

 private:
  Channel::Limits limits() const;
  // Where `comment` can be read, from the link settings.
  PageLinks pageLinks(const models::Comment& comment) const;
  // The e-mails of a new comment (`approved` false) or of an approval (only a reply e-mail).
  std::vector<Delivery> mails(const CommentEvent& event, bool approved);
  std::optional<Delivery> replyDelivery(const models::Comment& reply);
  // The confirmation e-mail the author of a shown comment still needs, if any.
  std::optional<Delivery> confirmationDelivery(const CommentEvent& event, bool approved);
  // Counts a reply e-mail skipped for an unconfirmed address; a line at most once a minute,
  // and the rest with `final_report` once the mail worker has ended.
  void noteUnconfirmed(bool final_report = false);
  Delivery email(const Email& mail, std::string what);
  Outcome postWebhook(const Delivery& d, const Attempt& a);
  Outcome sendEmail(const Delivery& d, const Attempt& a);

  database::Handle& db_;
  const Settings settings_;
  // smtp:// to another host must switch to TLS (STARTTLS) and check the certificate;
  // smtps:// is TLS from the start. On a loopback host TLS is used when offered, unchecked.
  const bool smtp_loopback_;
  const std::optional<AddressConfirmations> confirmations_;  // set with confirmed_only

  // The mail worker's own (then Drain's, once it has ended): skips not yet reported, and
  // when the last line was written.
  size_t unconfirmed_unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> unconfirmed_reported_at_;
  // Declared last, so that they stop before what their workers use goes away.
  std::unique_ptr<Channel> webhook_;  // null without a webhook
  std::unique_ptr<Channel> mail_;     // null without e-mail
};

}  // namespace notify
