#pragma once

// Double opt-in of reply e-mails: an address gets reply e-mails only once its owner followed a
// link mailed to it. The worker asks, for each comment that is shown, whether its author's
// address still needs that link, and if so mails it (at most once per address per
// kConfirmInterval, and only as often as the client's mail allowance lets it).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"
#include "internal/notify/message.h"

namespace notify {

inline constexpr int kConfirmValidDays = 7;
inline constexpr std::chrono::hours kConfirmInterval{24};

// Whether `client` (a client address) may cause one more e-mail now; takes from its
// allowance when it may. Called from any thread.
using ClientMailGate = std::function<bool(std::string_view client)>;

// Immutable after construction; ForAuthor may run on any thread with its own session.
class AddressConfirmations {
 public:
  // With a `site_name` the e-mail names the blog by it rather than by its address.
  AddressConfirmations(Mailbox from, std::string public_url, std::vector<std::string> blogger,
                       ClientMailGate gate, std::string site_name = {})
      : from_(std::move(from)),
        public_url_(std::move(public_url)),
        blogger_(std::move(blogger)),
        gate_(std::move(gate)),
        site_name_(std::move(site_name)) {}

  // The confirmation e-mail for the author of `comment`, made by `client` ("" for an
  // administrator's approval, which the client allowance does not limit); nothing when the
  // address is confirmed, the blogger's, unusable, opted out, asked recently, or the client's
  // allowance is spent. The waiting confirmation is stored before the e-mail is returned.
  utils::Result<std::optional<Email>> ForAuthor(database::Session& session,
                                                const models::Comment& comment,
                                                std::string_view client) const;

  // The link's path below PUBLIC_URL.
  static constexpr std::string_view kPath = "/api/notify/confirm";

 private:
  const Mailbox from_;
  const std::string public_url_;
  const std::vector<std::string> blogger_;
  const ClientMailGate gate_;
  const std::string site_name_;
};

// Whether `address` is one of `blogger`'s, letter case ignored: those are trusted.
bool IsBloggerAddress(const std::vector<std::string>& blogger, std::string_view address);

}  // namespace notify
