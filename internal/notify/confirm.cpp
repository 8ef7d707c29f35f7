/*
 * Decides whether the author of a comment must still confirm an address, and builds the e-mail
 * with the link when so. Checks on the comment itself come first, then the stored state, then the
 * client's allowance, then a token whose hash is stored. An outcome that calls for no e-mail is an
 * empty optional, while database failures and missing random bytes are errors.
 */
#include "internal/notify/confirm.h"

#include "internal/database/mail_links.h"
#include "internal/database/notify.h"
#include "internal/models/time.h"

namespace notify {
namespace {

// Whole milliseconds: 12 s and 345,678,901 ns give 12,345.
int64_t nowMs() {
  const models::Time t = models::Now();
  return t.unix_seconds * 1000 + t.nanos / 1'000'000;
}

}  // namespace

bool IsBloggerAddress(const std::vector<std::string>& blogger, std::string_view address) {
  const std::string folded = FoldAddress(address);
  for (const std::string& b : blogger) {
    if (FoldAddress(b) == folded) return true;
  }
  return false;
}

utils::Result<std::optional<Email>> AddressConfirmations::ForAuthor(database::Session& session,
                                                                    const models::Comment& comment,
                                                                    std::string_view client) const {
  const std::string& to = comment.Author.Email;
  if (comment.Author.ID == 0 || !IsPlainAddress(to) || IsBloggerAddress(blogger_, to)) {
    return std::nullopt;
  }
  // An account without a password (a guest, an imported commenter) gets no reply e-mails, so
  // it is not asked to confirm for them either.
  if (comment.Author.IsGuest()) return std::nullopt;
  // The folded form is the key for the database; the e-mail itself goes to the address as it was
  // typed.
  const std::string folded = FoldAddress(to);
  auto confirmed = database::IsAddressConfirmed(session, comment.UserID, folded);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (*confirmed) return std::nullopt;
  auto out = database::IsUnsubscribed(session, comment.UserID);
  if (!out) return std::unexpected(out.error());
  if (*out) return std::nullopt;
  const int64_t now = nowMs();
  const int64_t interval = std::chrono::milliseconds(kConfirmInterval).count();
  // Asked already: checked before the client's allowance is spent on it.
  auto asked = database::AddressAskedSince(session, folded, now - interval);
  if (!asked) return std::unexpected(asked.error());
  if (*asked) return std::nullopt;
  if (!client.empty() && gate_ && !gate_(client)) return std::nullopt;

  const std::string token = NewLinkToken();
  if (token.empty()) {
    return std::unexpected(utils::Error{utils::Error::Code::Other, "no random bytes for a token"});
  }
  // Widened before multiplying: 7 days are 604,800,000 ms, but from 25 days on the product would
  // overflow a 32-bit int.
  const int64_t valid = int64_t{kConfirmValidDays} * 24 * 3600 * 1000;
  // The database gets the hash and only the e-mail carries the token. A false result means no
  // e-mail, as with the checks above.
  auto started = database::StartAddressConfirmation(
      session, comment.UserID, folded, LinkTokenHash(token), now, now - interval, now + valid);
  if (!started) return std::unexpected(started.error());
  if (!*started) return std::nullopt;
  const std::string url = public_url_ + std::string(kPath) + "?token=" + token;
  return ConfirmAddressEmail(from_, to, site_name_.empty() ? public_url_ : site_name_, url,
                             kConfirmValidDays, site_name_);
}

}  // namespace notify
