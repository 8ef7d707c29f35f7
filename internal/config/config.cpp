/*
 * Reads the process environment into one Config, treating an unset variable and an empty one
 * alike. Load calls the group loaders in turn and returns the first error it meets, so a caller
 * gets either a complete Config or one message. Some settings refuse a wrong value with an Invalid
 * error; others, read as lenient integers or compared with "on", quietly fall back to a default or
 * stay off. Where a field's current value serves as the fallback, its default lives in the config
 * struct rather than here. The host list collected during loading is what ImageConfig::Allows
 * later checks picture addresses against.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/text/text.h"

namespace config {
namespace {

// The browser origins of the local front-end ports, in the order they are checked.
constexpr const char* kAllowOrigins[] = {
    "http://localhost:4321", "http://localhost:4322", "http://localhost:4323",
    "http://localhost:4324", "http://localhost:4325", "http://localhost:4326",
    "http://localhost:3000", "http://127.0.0.1:4321", "http://127.0.0.1:4322",
    "http://127.0.0.1:4323", "http://127.0.0.1:4324", "http://127.0.0.1:4325",
    "http://127.0.0.1:4326", "http://127.0.0.1:3000",
};

// A setting that holds a value it does not take.
std::unexpected<utils::Error> invalid(std::string message) {
  // Returning the bare unexpected, not a Result, lets loaders with different value types share
  // this helper.
  return std::unexpected(utils::Error::Invalid(std::move(message)));
}

// A year; longer windows are refused rather than overflowing the time arithmetic.
constexpr int64_t kMaxEditMinutes = 525600;

// COMMENT_FORMAT, COMMENT_VOTES and COMMENT_PINS; unset or empty keeps each off.
utils::Result<void> loadCommentFeatures(CommentConfig& c) {
  // The comparison is exact, so "Markdown" with a capital is refused, not taken as a variant
  // spelling.
  const std::string format = getEnv("COMMENT_FORMAT", "text");
  if (format != "text" && format != "markdown") {
    return invalid("COMMENT_FORMAT must be text or markdown, not \"" + format + "\"");
  }
  c.Markdown = format == "markdown";
  // "off" has no branch that sets anything: it passes the last test and leaves Voting at the
  // default its struct declares.
  const std::string votes = getEnv("COMMENT_VOTES", "off");
  if (votes == "on") {
    c.Voting = CommentConfig::Votes::UpDown;
  } else if (votes == "up") {
    c.Voting = CommentConfig::Votes::UpOnly;
  } else if (votes != "off") {
    return invalid("COMMENT_VOTES must be off, on or up, not \"" + votes + "\"");
  }
  const std::string pins = getEnv("COMMENT_PINS", "off");
  if (pins != "on" && pins != "off") {
    return invalid("COMMENT_PINS must be on or off, not \"" + pins + "\"");
  }
  c.Pins = pins == "on";
  return {};
}

// The comment settings; unset or empty keeps each off.
utils::Result<CommentConfig> loadComments() {
  CommentConfig c;
  const std::string mode = getEnv("COMMENT_MODERATION", "off");
  if (mode == "first") {
    c.Mode = Moderation::First;
  } else if (mode == "all") {
    c.Mode = Moderation::All;
  } else if (mode != "off") {
    return invalid("COMMENT_MODERATION must be off, first or all, not \"" + mode + "\"");
  }
  const std::string guests = getEnv("GUEST_COMMENTS", "off");
  if (guests != "on" && guests != "off") {
    return invalid("GUEST_COMMENTS must be on or off, not \"" + guests + "\"");
  }
  c.Guests = guests == "on";
  // The empty fallback marks "not set", which leaves HoldLinks at its default. That keeps it apart
  // from "0", which is a real limit and is stored.
  const std::string links = getEnv("COMMENT_HOLD_LINKS", "");
  if (!links.empty()) {
    const auto n = text::ParseInt64(links);
    if (!n || *n < 0) {
      return invalid("COMMENT_HOLD_LINKS must be a number of links (0 or more), not \"" + links +
                     "\"");
    }
    c.HoldLinks = *n;
  }
  const std::string minutes = getEnv("COMMENT_EDIT_MINUTES", "0");
  const auto m = text::ParseInt64(minutes);
  // The test for a failed parse must come first, since the other two read the number. 525600 is
  // 365 * 24 * 60 and is still accepted; 525601 is refused.
  if (!m || *m < 0 || *m > kMaxEditMinutes) {
    return invalid("COMMENT_EDIT_MINUTES must be a number of minutes from 0 to " +
                   std::to_string(kMaxEditMinutes) + ", not \"" + minutes + "\"");
  }
  c.EditMinutes = *m;
  // Fills the remaining fields of the same record. On an error the half-filled record is dropped
  // and only the message goes up.
  if (auto ok = loadCommentFeatures(c); !ok) return std::unexpected(ok.error());
  return c;
}

// How many leading bits tell IPv6 clients apart. Narrower than a /32 would put whole
// providers in one bucket; a value out of range is refused rather than guessed at.
utils::Result<int64_t> loadIPv6Prefix() {
  const std::string text = getEnv("RATE_LIMIT_IPV6_PREFIX", "64");
  const auto bits = text::ParseDigits(text);
  // The bounds are checked on the parsed number before the cast, so the conversion to a signed
  // type cannot change it. 32 and 128 themselves are accepted.
  if (!bits || *bits < 32 || *bits > 128) {
    return invalid("RATE_LIMIT_IPV6_PREFIX must be a prefix length from 32 to 128, not \"" + text +
                   "\"");
  }
  return static_cast<int64_t>(*bits);
}

// A setting that is set but cannot make a link fails the start: links that lead nowhere would
// go out in every mail.
utils::Result<LinkConfig> loadLinks() {
  LinkConfig links;
  const std::string page = getEnv("PAGE_URL", "");
  if (!page.empty()) {
    // The parse result is stored first and tested in place. An unset PAGE_URL skips this block and
    // leaves Page as LinkConfig declares it, so it is not an error.
    links.Page = text::LinkTemplate::Parse(page, "{post_id}");
    if (!links.Page) {
      return invalid(
          "PAGE_URL must be an http(s) address with a host and one {post_id} after it, such as "
          "https://blog.example.com{post_id}");
    }
  }
  const std::string micro = getEnv("MICRO_URL", "");
  if (!micro.empty()) {
    links.Micro = text::LinkTemplate::Parse(micro, "{id}");
    if (!links.Micro) {
      return invalid(
          "MICRO_URL must be an http(s) address with a host and one {id} after it, such as "
          "https://blog.example.com/micros/{id}");
    }
  }
  const std::string moderation = getEnv("MODERATION_URL", "");
  if (!moderation.empty()) {
    auto checked = text::CheckPageURL(moderation);
    if (!checked) {
      return invalid("MODERATION_URL must be an http(s) address with a host");
    }
    // What is kept is the text returned by the check, not the raw variable.
    links.ModerationURL = std::move(*checked);
  }
  links.SiteName = getEnv("SITE_NAME", "");
  // Trims blanks only, not tabs. For "  My Blog " first is 2 and the last non-blank is 8, so 8 - 2
  // + 1 = 7 bytes are kept. A name of blanks alone finds no first character and becomes empty.
  const size_t first = links.SiteName.find_first_not_of(' ');
  links.SiteName =
      first == std::string::npos
          ? ""
          : links.SiteName.substr(first, links.SiteName.find_last_not_of(' ') - first + 1);
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail
  // the test below 0x20. Tabs and line breaks are refused even at the ends, as the trim leaves
  // them in place.
  for (unsigned char c : links.SiteName) {
    if (c < 0x20 || c == 0x7F)
      return invalid("SITE_NAME must be one line without control characters");
  }
  // The limit counts bytes after trimming, so a name in a non-Latin script reaches it with fewer
  // than 200 characters.
  if (links.SiteName.size() > 200) return invalid("SITE_NAME must be at most 200 bytes");
  return links;
}

// MICRO_AUTHORS and IMAGE_HOSTS; unset or empty leaves micro-posts and pictures open.
utils::Result<void> loadPictures(Config& cfg) {
  const std::string authors = getEnv("MICRO_AUTHORS", "all");
  if (authors != "all" && authors != "admin") {
    return invalid("MICRO_AUTHORS must be all or admin, not \"" + authors + "\"");
  }
  cfg.Micros.AdminsOnly = authors == "admin";
  // Entries are host names, compared in lower case; a malformed entry fails the start rather
  // than being skipped, since a list left empty would allow every host.
  const std::string hosts = getEnv("IMAGE_HOSTS", "");
  size_t begin = 0;
  // The last entry sets begin to size + 1, which ends the loop. For "a.com, b.com", 12 bytes long,
  // begin goes 0, 6, 13. An empty setting makes one pass and adds nothing.
  while (begin <= hosts.size()) {
    size_t end = hosts.find(',', begin);
    if (end == std::string::npos) end = hosts.size();
    std::string entry = hosts.substr(begin, end - begin);
    // Advanced before the blank-entry test, because the continue below would otherwise repeat the
    // same position forever.
    begin = end + 1;
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::ranges::transform(entry, entry.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Puts the entry behind a scheme and reads the host back: only an entry that is nothing but a
    // host returns unchanged. With "example.com/x" the host differs from the entry, and if no host
    // can be read the empty result equals no string, so both are refused.
    if (text::WebURLHost("http://" + entry) != entry) {
      return invalid("IMAGE_HOSTS entries must be host names without scheme, port or path, not \"" +
                     entry + "\"");
    }
    cfg.Images.Hosts.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

// An empty list means no restriction, and then the address is not even parsed. Otherwise its host
// must equal an entry exactly: "example.com" does not admit "img.example.com", and an address
// without a readable host is refused.
bool ImageConfig::Allows(std::string_view url) const {
  if (Hosts.empty()) return true;
  const std::optional<std::string> host = text::WebURLHost(url);
  return host && std::ranges::find(Hosts, *host) != Hosts.end();
}

namespace {

// A whole number of at least `least` (1 for the rate limits, 0 for the HTTP limits), else
// `fallback`.
int64_t envAtLeast(const char* name, int64_t fallback, int64_t least) {
  // A value below the floor gives the fallback, not the floor: with fallback 20 and least 1, "0"
  // yields 20. The fallback itself is not compared with the floor.
  const int64_t value = getEnvAsInt(name, fallback);
  return value >= least ? value : fallback;
}

// Each number passes its current field value as the fallback, so the defaults are those of
// HTTPConfig and must be in place before the call. "0" is stored as given, while "-1" or "abc"
// keeps the default. Nothing here can fail, hence no result to check.
void loadHTTP(HTTPConfig& http) {
  http.Host = getEnv("SERVER_HOST", "");
  http.IdleTimeoutMs = envAtLeast("HTTP_IDLE_TIMEOUT_MS", http.IdleTimeoutMs, 0);
  http.HeadTimeoutMs = envAtLeast("HTTP_HEAD_TIMEOUT_MS", http.HeadTimeoutMs, 0);
  http.BodyTimeoutMs = envAtLeast("HTTP_BODY_TIMEOUT_MS", http.BodyTimeoutMs, 0);
  http.WriteTimeoutMs = envAtLeast("HTTP_WRITE_TIMEOUT_MS", http.WriteTimeoutMs, 0);
  http.MinRate = envAtLeast("HTTP_MIN_RATE", http.MinRate, 0);
  http.MinRateGraceMs = envAtLeast("HTTP_MIN_RATE_GRACE_MS", http.MinRateGraceMs, 0);
  http.BodyBudgetBytes = envAtLeast("HTTP_BODY_BUDGET_BYTES", http.BodyBudgetBytes, 0);
  http.WriteBudgetBytes = envAtLeast("HTTP_WRITE_BUDGET_BYTES", http.WriteBudgetBytes, 0);
  http.MaxConnections = envAtLeast("HTTP_MAX_CONNECTIONS", http.MaxConnections, 0);
  http.StopTimeoutMs = envAtLeast("HTTP_STOP_TIMEOUT_MS", http.StopTimeoutMs, 0);
  http.HashQueuePerClient = envAtLeast("HTTP_HASH_QUEUE_PER_CLIENT", http.HashQueuePerClient, 0);
}

}  // namespace

// Returns a copy, so the result does not depend on the environment's own storage staying
// unchanged. Setting a variable to the empty string cannot blank a non-empty fallback: an empty
// SERVER_PORT still gives "8080".
std::string getEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// Text that does not parse gives the fallback without an error. No range is applied, so a caller
// that needs a floor goes through envAtLeast.
int64_t getEnvAsInt(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return text::ParseInt64(value).value_or(fallback);
}

std::string_view DefaultDatabasePath() { return "./data/wrenfold.db"; }

// Reads only this one variable, so the path can be had without the JWT_SECRET that Load insists
// on.
std::string DatabasePath() { return getEnv("DB_PATH", DefaultDatabasePath()); }

// Matches exactly, in lower case. Load keeps SERVER_MODE as plain text without calling this, so an
// unknown word shows up only where the text is parsed.
std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "debug") return Mode::Debug;
  if (text == "release") return Mode::Release;
  if (text == "test") return Mode::Test;
  return std::nullopt;
}

utils::Result<Config> Load() {
  Config cfg;
  cfg.Server.Port = getEnv("SERVER_PORT", "8080");
  cfg.Server.Mode = getEnv("SERVER_MODE", "release");
  cfg.Database.Path = DatabasePath();
  cfg.JWT.Secret = getEnv("JWT_SECRET", "");
  // The secret has no default, so unset and empty both end the load here, before the groups below
  // are read.
  if (cfg.JWT.Secret.empty()) {
    return invalid("JWT_SECRET environment variable is required");
  }
  cfg.JWT.ExpireTime = getEnvAsInt("JWT_EXPIRE_HOURS", 168);
  // The built-in origins are always included; CORS_ORIGINS is kept beside them as raw text,
  // neither split nor checked here.
  cfg.CORS.AllowOrigins.assign(std::begin(kAllowOrigins), std::end(kAllowOrigins));
  cfg.CORS.ExtraOrigins = getEnv("CORS_ORIGINS", "");
  cfg.Proxy.TrustedProxies = getEnv("TRUSTED_PROXIES", "");
  cfg.Like.IPHashSalt = getEnv("IP_HASH_SALT", kDefaultIPHashSalt);
  cfg.Admin.Password = getEnv("ADMIN_PASSWORD", "");

  // Only the exact text "on" enables this; "ON", "1" or "true" leave it off without an error,
  // unlike GUEST_COMMENTS, which refuses them.
  cfg.RateLimit.Enabled = getEnv("RATE_LIMIT", "off") == "on";
  cfg.RateLimit.PasswordsPerMinute = envAtLeast("RATE_LIMIT_PASSWORDS", 10, 1);
  cfg.RateLimit.PostsPerMinute = envAtLeast("RATE_LIMIT_POSTS", 20, 1);
  cfg.RateLimit.LikesPerMinute = envAtLeast("RATE_LIMIT_LIKES", 60, 1);
  cfg.RateLimit.GuestsPerMinute = envAtLeast("RATE_LIMIT_GUESTS", 10, 1);
  cfg.RateLimit.MaxAddresses = envAtLeast("RATE_LIMIT_ADDRESSES", 10000, 1);
  cfg.RateLimit.MailsPerMinute = envAtLeast("RATE_LIMIT_MAILS", 5, 1);
  auto prefix = loadIPv6Prefix();
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  cfg.RateLimit.IPv6Prefix = *prefix;
  auto comments = loadComments();
  if (!comments) return std::unexpected(std::move(comments.error()));
  // Replaces the whole Comments record, so it must come before Blocking is set further down, or
  // that switch would be overwritten. Micros.Markdown is copied from it next and needs it filled.
  cfg.Comments = *comments;
  cfg.Micros.Markdown = cfg.Comments.Markdown;
  if (auto pictures = loadPictures(cfg); !pictures)
    return std::unexpected(std::move(pictures.error()));
  cfg.Notify.WebhookURL = getEnv("NOTIFY_WEBHOOK_URL", "");
  cfg.Notify.WebhookSecret = getEnv("NOTIFY_WEBHOOK_SECRET", "");
  cfg.Notify.Email = getEnv("NOTIFY_EMAIL", "");
  cfg.Notify.Replies = getEnv("NOTIFY_REPLIES", "") == "on";
  cfg.Notify.SMTPURL = getEnv("SMTP_URL", "");
  cfg.Notify.SMTPUser = getEnv("SMTP_USER", "");
  cfg.Notify.SMTPPassword = getEnv("SMTP_PASSWORD", "");
  cfg.Notify.SMTPFrom = getEnv("SMTP_FROM", "");
  cfg.Notify.QueueSize = getEnvAsInt("NOTIFY_QUEUE_SIZE", cfg.Notify.QueueSize);
  cfg.Notify.Retries = getEnvAsInt("NOTIFY_RETRIES", cfg.Notify.Retries);
  cfg.Notify.RetryMS = getEnvAsInt("NOTIFY_RETRY_MS", cfg.Notify.RetryMS);
  cfg.Notify.TimeoutMS = getEnvAsInt("NOTIFY_TIMEOUT_MS", cfg.Notify.TimeoutMS);
  cfg.Notify.DrainMS = getEnvAsInt("NOTIFY_DRAIN_MS", cfg.Notify.DrainMS);
  cfg.Notify.ClientMailsPerMinute = envAtLeast("NOTIFY_CLIENT_MAILS", 3, 1);
  cfg.EmailLogin.Enabled = getEnv("EMAIL_LOGIN", "") == "on";
  // Out-of-range values move to the nearest bound instead of the default: 0 becomes 1, and
  // 100000000 becomes 86400000, which is 24 hours in milliseconds. Unreadable text keeps the
  // default, which is clamped as well.
  cfg.EmailLogin.LinkMS =
      std::clamp<int64_t>(getEnvAsInt("EMAIL_LINK_MS", cfg.EmailLogin.LinkMS), 1, 86'400'000);
  cfg.Feeds.Enabled = getEnv("FEEDS", "") == "on";
  cfg.Micros.Find = getEnv("MICRO_FIND", "") == "on";
  cfg.Public.URL = getEnv("PUBLIC_URL", "");
  cfg.Sitewide.Summary = getEnv("POST_SUMMARY", "") == "on";
  cfg.Sitewide.Recent = getEnv("RECENT_COMMENTS", "") == "on";
  cfg.Comments.Blocking = getEnv("USER_BLOCKING", "") == "on";
  // Only "off", in any case, turns the statement log off; every other value leaves it on.
  const std::string sql_log = getEnv("SQL_LOG", "on");
  // Only the variable's side is lowered, since the literal is already in lower case. The lengths
  // must match too, so "OFF" matches but "offs" does not.
  cfg.Database.StatementLog = !std::ranges::equal(
      sql_log, std::string_view("off"),
      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (auto links = loadLinks(); !links) {
    return std::unexpected(std::move(links.error()));
  } else {
    cfg.Links = std::move(*links);
  }
  loadHTTP(cfg.HTTP);
  // Falls back to the port read at the top, so it must stay after it. With PORT=9000 and
  // SERVER_PORT=8080, ListenPort is 9000 while Server.Port stays 8080.
  cfg.Process.ListenPort = getEnv("PORT", cfg.Server.Port);
  cfg.Process.DumbTerminal = getEnv("TERM", "") == "dumb";
  return cfg;
}

}  // namespace config
