#pragma once

// The notification worker. Request threads hand it comment events (CommentSink) and return at
// once; its own thread turns each event into deliveries (a webhook POST, e-mails over SMTP),
// sends them with libcurl and retries failed ones with a doubling back-off. Nothing it does
// can delay or fail the request that caused it: the event queue is bounded and a full queue
// drops the event with one line on standard error. A final failure is one line on standard
// error that names the delivery and the error, never an address, URL or secret.
//
// Design notes. One thread, one delivery at a time: notifications are few, and a receiver
// that hangs costs at most the per-attempt timeout. Deliveries waiting for a retry sit in a
// second list, bounded like the queue. Drain() is the clean stop: it keeps delivering, and
// retrying, until the queue is empty or the deadline passes, and cuts an attempt that is still
// running at the deadline; what is left is counted in one line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/notify/confirm.h"
#include "internal/notify/events.h"
#include "internal/notify/message.h"
#include "internal/utils/thread_annotations.h"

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
  size_t queue_size = 1000;
  int retries = 4;
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds timeout{10000};
  // Reply e-mails only to addresses their owners confirmed, and a confirmation e-mail to the
  // author of a shown comment whose address is not confirmed. CheckSettings sets it with
  // `replies`.
  bool confirmed_only = false;
  // The sign-in link by e-mail (EMAIL_LOGIN=on, with e-mail and PUBLIC_URL working).
  bool email_login = false;
  std::chrono::milliseconds email_link_lifetime{900000};
  // The confirmation and sign-in e-mails one client may cause; empty: no per-client limit.
  ClientMailGate client_mail_gate;

  bool Any() const { return !webhook_url.empty() || !blogger.empty() || replies || email_login; }
};

// Reads the notification settings of `cfg`. `public_url` is the checked PUBLIC_URL ("" when
// unset or malformed). Each problem is one text in `problems` and switches off only the part it
// concerns (no webhook, no e-mail, no reply e-mails).
Settings CheckSettings(const config::Config& cfg, const std::string& public_url,
                       std::vector<std::string>& problems);

// Thread-safe; one per process, created by the assembly and given to the comment handler. The
// worker reads through `db`, which must outlive the Notifier (or at least its Drain), on a
// Session of its own.
class Notifier final : public CommentSink {
 public:
  // Starts the worker thread.
  Notifier(database::Handle& db, Settings settings);
  // Stops at once (Drain with a deadline of now) if Drain was not called.
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void CommentCreated(const CommentEvent& event) override;
  void CommentApproved(const CommentEvent& event) override;

  // Queues an e-mail that `make` writes on the worker, on the worker's session: nothing (no
  // e-mail) or an error (one line on standard error) are fine answers. The sign-in link is made
  // so, which keeps the time of its request the same whether or not an e-mail follows. `what`
  // names it in log lines. Returns at once; false when the queue is full or the worker has
  // stopped (one line on standard error, as for comments).
  using MailMaker = std::function<utils::Result<std::optional<Email>>(database::Session&)>;
  bool SendLater(MailMaker make, std::string what);

  // Delivers what is queued until `deadline`, then stops the worker. Events that arrive in
  // the meantime are still taken. Returns the number of deliveries and events left undone.
  size_t Drain(std::chrono::steady_clock::time_point deadline);

  const Settings& settings() const { return settings_; }

 private:
  struct Event {
    bool approved = false;
    CommentEvent event;
    MailMaker make;  // set: an e-mail made on the worker instead of a comment's deliveries
    std::string what;
  };
  struct Delivery {
    bool webhook = false;
    std::string what;  // for log lines, e.g. "webhook for comment 12"
    std::string body;  // the JSON body or the whole e-mail message
    std::string recipient;
    std::string event_name;
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
  };
  struct Outcome {
    bool ok = false;
    bool retry = false;
    std::string error;
  };

  bool enqueue(Event event);
  // The confirmation e-mail the author of a shown comment still needs, if any.
  std::optional<Delivery> confirmationDelivery(const Event& event);
  // Counts a reply e-mail skipped for an unconfirmed address; a line at most once a minute.
  void noteUnconfirmed(bool final_report = false);
  void run();
  std::vector<Delivery> expand(const Event& event);
  std::optional<Delivery> replyDelivery(const models::Comment& reply);
  Delivery email(const Email& mail, std::string what);
  void attempt(Delivery d) WF_EXCLUDES(mu_);
  Outcome send(const Delivery& d);
  Outcome postWebhook(const Delivery& d, long timeout_ms);
  Outcome sendEmail(const Delivery& d, long timeout_ms);
  // Milliseconds an attempt may take now: the timeout, or less near the drain deadline.
  long attemptBudgetMs() const WF_EXCLUDES(mu_);

  database::Handle& db_;
  const Settings settings_;
  // smtp:// to another host must switch to TLS (STARTTLS) and check the certificate;
  // smtps:// is TLS from the start. On a loopback host TLS is used when offered, unchecked.
  const bool smtp_loopback_;
  const std::optional<AddressConfirmations> confirmations_;  // set with confirmed_only

  // The worker's own: skips not yet reported, and when the last line was written.
  size_t unconfirmed_unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> unconfirmed_reported_at_;

  mutable utils::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_ WF_GUARDED_BY(mu_);
  std::vector<Delivery> retries_ WF_GUARDED_BY(mu_);
  bool draining_ WF_GUARDED_BY(mu_) = false;
  bool stopped_ WF_GUARDED_BY(mu_) = false;                            // the worker has ended
  std::chrono::steady_clock::time_point deadline_ WF_GUARDED_BY(mu_);  // when draining_
  size_t left_ WF_GUARDED_BY(mu_) = 0;                                 // set when stopped_
  // The drain deadline as steady-clock ticks, for the transfer callback: an attempt still
  // running then is cut.
  std::atomic<std::chrono::steady_clock::rep> cut_at_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::thread worker_;
};

}  // namespace notify
