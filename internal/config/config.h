#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/links.h"
#include "internal/utils/result.h"

namespace config {

struct ServerConfig {
  std::string Port;
  std::string Mode;
};

struct DatabaseConfig {
  std::string Path;
  // The statement log; SQL_LOG=off switches it off entirely.
  bool StatementLog = true;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireTime = 168;  // hours
};

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  // CORS_ORIGINS as written: comma-separated origins allowed beside the built-in ones.
  std::string ExtraOrigins;
};

// Comma-separated IP addresses and CIDR networks whose forwarded-address headers are believed;
// empty trusts none.
struct ProxyConfig {
  std::string TrustedProxies;
};

inline constexpr std::string_view kDefaultIPHashSalt = "quartz-pepper";

struct LikeConfig {
  std::string IPHashSalt;  // appended to the client address before hashing
};

struct AdminConfig {
  std::string Password;  // initial password of the default administrator; empty creates none
};

// Per client address limits (token buckets), off unless RATE_LIMIT is "on". Each rate is the
// tokens per minute, which is also the burst a full bucket allows.
struct RateLimitConfig {
  bool Enabled = false;
  int64_t PasswordsPerMinute = 10;  // logins and registrations together
  int64_t PostsPerMinute = 20;      // new comments and micro-posts together
  int64_t LikesPerMinute = 60;      // article and micro-post like toggles together
  int64_t GuestsPerMinute = 10;     // guest comments, on top of the posts limit
  int64_t MaxAddresses = 10000;     // addresses tracked per limit
  // IPv6 clients are told apart by this many leading bits (RATE_LIMIT_IPV6_PREFIX, 32 to 128).
  int64_t IPv6Prefix = 64;
  // Requests that send mail (sign-in links, address confirmations) per client per minute;
  // held whether or not RATE_LIMIT is on (RATE_LIMIT_MAILS).
  int64_t MailsPerMinute = 5;
};

// The settings of article comments; every part is off by default.
enum class Moderation { Off, First, All };

struct CommentConfig {
  Moderation Mode = Moderation::Off;  // COMMENT_MODERATION
  int64_t HoldLinks = -1;             // COMMENT_HOLD_LINKS; -1: no link limit
  bool Guests = false;                // GUEST_COMMENTS=on
  int64_t EditMinutes = 0;            // COMMENT_EDIT_MINUTES; 0: no editing
  bool Blocking = false;              // USER_BLOCKING=on: blocked accounts, hidden comments

  // Whether a comment can be held or come from a guest: only then do the administrators'
  // moderation routes exist and non-approved replies leave the list.
  bool Moderated() const { return Mode != Moderation::Off || HoldLinks >= 0 || Guests; }
  // Whether a setting can hold a comment of a non-administrator for approval.
  bool Holds() const { return Mode != Moderation::Off || HoldLinks >= 0; }

  // Reader features of the comment section, each off by default.
  enum class Votes { Off, UpDown, UpOnly };
  bool Markdown = false;      // COMMENT_FORMAT=markdown (default text)
  Votes Voting = Votes::Off;  // COMMENT_VOTES=on (up and down) or up (up-votes only)
  bool Pins = false;          // COMMENT_PINS=on
};

// Notifications of new comments and replies, and the Atom feeds; everything here is empty or
// off by default, which leaves the server as it is without them.
struct NotifyConfig {
  std::string WebhookURL;     // NOTIFY_WEBHOOK_URL: a JSON POST per new comment
  std::string WebhookSecret;  // NOTIFY_WEBHOOK_SECRET: HMAC-SHA256 key of the signature header
  std::string Email;          // NOTIFY_EMAIL: the blogger's address(es), comma-separated
  bool Replies = false;       // NOTIFY_REPLIES=on: e-mail commenters about replies
  std::string SMTPURL;        // SMTP_URL: smtp://host:587 (STARTTLS) or smtps://host:465
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFrom;       // SMTP_FROM: "Name <addr>" or "addr"
  int64_t QueueSize = 1000;   // NOTIFY_QUEUE_SIZE: events waiting; more are dropped
  int64_t Retries = 4;        // NOTIFY_RETRIES: attempts after the first
  int64_t RetryMS = 2000;     // NOTIFY_RETRY_MS: first back-off, doubled per retry
  int64_t TimeoutMS = 10000;  // NOTIFY_TIMEOUT_MS: limit of one delivery attempt
  int64_t DrainMS = 10000;    // NOTIFY_DRAIN_MS: how long a clean stop keeps delivering
  // NOTIFY_CLIENT_MAILS: confirmation and sign-in e-mails one client address may cause per
  // minute (also the burst)
  int64_t ClientMailsPerMinute = 3;
};

// Who may publish micro-posts (MICRO_AUTHORS); by default anyone with an account.
struct MicroConfig {
  bool AdminsOnly = false;  // MICRO_AUTHORS=admin
  bool Markdown = false;    // COMMENT_FORMAT=markdown renders micro-posts as well
  // MICRO_FIND=on: tag lists, full-text search and pinned posts
  bool Find = false;
};

// IMAGE_HOSTS: the hosts avatar and micro-post image links may point to, as lower-case host
// names; empty allows any link, as without the setting.
struct ImageConfig {
  std::vector<std::string> Hosts;

  // Whether `url` may be stored as a picture: always without a list; with one, only an
  // http(s) address whose host is listed (text::WebURLHost).
  bool Allows(std::string_view url) const;
};

// Signing in through a one-time link mailed to an account's address; off by default.
struct EmailLoginConfig {
  bool Enabled = false;     // EMAIL_LOGIN=on (needs the SMTP settings and PUBLIC_URL)
  int64_t LinkMS = 900000;  // EMAIL_LINK_MS: how long a mailed link signs in
};

// Site-wide reads of the comments; each off by default.
struct SitewideConfig {
  bool Summary = false;  // POST_SUMMARY=on: counts of many articles in one request
  bool Recent = false;   // RECENT_COMMENTS=on: newest comments across the site, site-wide feed
};

struct FeedConfig {
  bool Enabled = false;  // FEEDS=on
};

// PUBLIC_URL: the base URL under which clients reach the API (links in e-mails and feeds).
struct PublicConfig {
  std::string URL;
};

// Links back to the blog's own pages in mails, the webhook, the feeds and the moderation list;
// all empty by default, which leaves every text as it is without them.
struct LinkConfig {
  std::optional<text::LinkTemplate> Page;   // PAGE_URL: the article of a post id, {post_id}
  std::optional<text::LinkTemplate> Micro;  // MICRO_URL: the page of a micro-post, {id}
  std::string SiteName;                     // SITE_NAME: the blog's name, one line
  std::string ModerationURL;                // MODERATION_URL: the moderation panel's page
};

// The HTTP engine's address and its limits for the open internet. The defaults suit a
// public server; the tests set the times and sizes small. Times in milliseconds.
struct HTTPConfig {
  std::string Host;                // SERVER_HOST: listen address; empty: every address
  int64_t IdleTimeoutMs = 75000;   // HTTP_IDLE_TIMEOUT_MS
  int64_t HeadTimeoutMs = 60000;   // HTTP_HEAD_TIMEOUT_MS
  int64_t BodyTimeoutMs = 60000;   // HTTP_BODY_TIMEOUT_MS
  int64_t WriteTimeoutMs = 60000;  // HTTP_WRITE_TIMEOUT_MS
  int64_t MinRate = 240;           // HTTP_MIN_RATE: bytes per second; 0 turns it off
  int64_t MinRateGraceMs = 20000;  // HTTP_MIN_RATE_GRACE_MS
  int64_t BodyBudgetBytes = int64_t{256} << 20;   // HTTP_BODY_BUDGET_BYTES
  int64_t WriteBudgetBytes = int64_t{256} << 20;  // HTTP_WRITE_BUDGET_BYTES
  int64_t MaxConnections = 0;        // HTTP_MAX_CONNECTIONS: 0 from the descriptor limit
  int64_t StopTimeoutMs = 10000;     // HTTP_STOP_TIMEOUT_MS
  int64_t HashQueuePerClient = 256;  // HTTP_HASH_QUEUE_PER_CLIENT: waiting password checks
};

// What the process around the server provides: the port it listens on and the kind of
// terminal the request log writes to.
struct ProcessConfig {
  std::string ListenPort;     // PORT when set and not empty, else Server.Port; used as written
  bool DumbTerminal = false;  // TERM is "dumb": no colours in the request log, even on a tty
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CORSConfig CORS;
  ProxyConfig Proxy;
  LikeConfig Like;
  AdminConfig Admin;
  RateLimitConfig RateLimit;
  CommentConfig Comments;
  MicroConfig Micros;
  ImageConfig Images;
  NotifyConfig Notify;
  EmailLoginConfig EmailLogin;
  FeedConfig Feeds;
  SitewideConfig Sitewide;
  PublicConfig Public;
  LinkConfig Links;
  HTTPConfig HTTP;
  ProcessConfig Process;
};

// The server mode. Config keeps SERVER_MODE as written; this is its one reading.
enum class Mode { Debug, Release, Test };
// "debug", "release" or "test", exactly; any other text is nothing.
std::optional<Mode> ParseMode(std::string_view text);

// Reads the environment once at start-up. Fails when JWT_SECRET is unset or empty, or when a
// comment setting, MICRO_AUTHORS or IMAGE_HOSTS holds a value it does not take (an Invalid
// error whose message names the variable).
utils::Result<Config> Load();

// Value of the variable when set and not empty, else `fallback`.
std::string getEnv(const char* name, std::string_view fallback);
// Whole value as an optionally signed decimal int64; anything else gives `fallback`.
int64_t getEnvAsInt(const char* name, int64_t fallback);

// DB_PATH when set and not empty, else DefaultDatabasePath(): the file of the server and of
// the admin tool alike.
std::string_view DefaultDatabasePath();
std::string DatabasePath();

}  // namespace config
