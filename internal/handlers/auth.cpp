#include "internal/handlers/auth.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/binding/names.h"
#include "internal/binding/requests.h"
#include "internal/database/guests.h"
#include "internal/database/tokens.h"
#include "internal/database/users.h"
#include "internal/handlers/answers.h"
#include "internal/json/writer.h"
#include "internal/models/models.h"
#include "internal/text/text.h"
#include "internal/utils/password.h"

namespace handlers {

namespace {

// A guest or imported commenter signed in by a mailed link sees the address it gave, not the
// account's placeholder; no statement runs for an account with a password and an address.
void showContact(database::Session& session, models::User& user) {
  std::vector<models::User*> one{&user};
  database::LoadGuestContacts(session, one);
}

using models::User;

// A bcrypt hash of the same cost as stored passwords, of a password nobody is told. A login
// that has no stored hash to check (unknown name, an account without a password) checks
// against it, so every refused login costs the same bcrypt time and the answer's timing does
// not tell which names exist.
constexpr std::string_view kDummyHash =
    "$2a$10$jEkEm/G9v.vGXvF08mJ5WOv8GIZBC/U/cmETY32M2PVVUmxNZTCAi";

// After an insert refused by a unique index: the message for the name or address that a
// concurrent registration took meanwhile, if either is now taken by an account that is not
// deleted.
std::optional<std::string_view> takenMeanwhile(database::Session& session,
                                               const std::string& username,
                                               const std::string& email) {
  if (database::FindUserByFoldedUsername(session, binding::FoldName(username))) {
    return "username already exists";
  }
  if (database::FindUserByFoldedEmail(session, binding::FoldName(email))) {
    return "email already exists";
  }
  return std::nullopt;
}

// The first refusal of a name or address that could pass for another (a blank at either end,
// an invisible character, a fullwidth form), as a 400 message.
std::optional<std::string> nameProblem(const binding::RegisterRequest& req) {
  using binding::NameKind;
  if (auto p = binding::NameProblem("username", req.Username, NameKind::kLogin)) return p;
  if (auto p = binding::NameProblem("email", req.Email, NameKind::kLogin)) return p;
  if (auto p = binding::NameProblem("nickname", req.Nickname, NameKind::kNickname)) return p;
  return std::nullopt;
}

// A password or role change ends the account's tokens up to the end of its second (the epoch
// is the next whole second, as tokens carry whole seconds). A login in that same second waits
// for the epoch, so that its token is honoured; never longer than a second or two, even when
// the clock was set back.
void awaitTokenEpoch(database::Session& session, uint64_t user_id) {
  auto epoch = database::FindTokenEpoch(session, user_id);
  if (!epoch || !*epoch) return;
  using std::chrono::system_clock;
  const system_clock::time_point from{std::chrono::seconds(**epoch)};
  const system_clock::time_point now = system_clock::now();
  if (from <= now || from - now > std::chrono::seconds(2)) return;
  std::this_thread::sleep_until(from);
}

// {"token":...,"user":{...}}
void answerAuth(http::Context& ctx, int status, const std::string& token, const User& user) {
  json::Writer w;
  w.BeginObject().Key("token").String(token).Key("user");
  user.WriteJSON(w);
  w.EndObject();
  ctx.JSON(status, w.Take());
}

void answerUser(http::Context& ctx, const User& user) {
  json::Writer w;
  user.WriteJSON(w);
  ctx.JSON(200, w.Take());
}

}  // namespace

void AuthHandler::Register(http::Context& ctx) const {
  database::Session session(db_);
  auto bound = binding::Bind<binding::RegisterRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::RegisterRequest& req = *bound;
  if (auto problem = nameProblem(req)) {
    ctx.Error(400, *problem);
    return;
  }
  // One person, one name: a name or address equal to a live account's but for letter case
  // (or fullwidth forms) is taken. A failing look-up is not a refusal: the unique indexes
  // still guard the insert.
  if (database::FindUserByFoldedUsername(session, binding::FoldName(req.Username))) {
    ctx.Error(409, "username already exists");
    return;
  }
  if (database::FindUserByFoldedEmail(session, binding::FoldName(req.Email))) {
    ctx.Error(409, "email already exists");
    return;
  }
  auto hash = utils::HashPassword(req.Password);
  if (!hash) {
    ctx.Error(500, "failed to hash password");
    return;
  }
  User user;
  user.Username = std::move(req.Username);
  user.Email = std::move(req.Email);
  user.Password = std::move(*hash);
  user.Nickname = std::move(req.Nickname);
  user.Role = "user";
  if (auto created = database::CreateUser(session, user); !created) {
    // Two registrations of one name or address that both passed the look-ups: the loser is
    // told what the winner took. A name held only by a deleted account stays a failure.
    const bool raced = created.error().code == database::DbError::Code::Constraint;
    if (const auto taken =
            raced ? takenMeanwhile(session, user.Username, user.Email) : std::nullopt) {
      ctx.Error(409, *taken);
      return;
    }
    ctx.Error(500, "failed to create user");
    return;
  }
  auto token = jwtManager_.GenerateToken(user.ID, user.Username, user.Role);
  if (!token) {
    ctx.Error(500, "failed to generate token");
    return;
  }
  answerAuth(ctx, 201, *token, user);
}

// One field takes a user name or an e-mail address; when both match different accounts,
// the older account wins.
void AuthHandler::Login(http::Context& ctx) const {
  database::Session session(db_);
  auto bound = binding::Bind<binding::LoginRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::LoginRequest& req = *bound;
  auto user = database::FindUserByLogin(session, req.Username);
  // An address is the same whatever its letter case: the exact match first, so that of two
  // stored twins each still logs in with its own spelling.
  if (!user && user.error().IsNotFound() && req.Username.find('@') != std::string::npos) {
    user = database::FindUserByFoldedEmail(session, binding::FoldName(req.Username));
  }
  if (!user && !user.error().IsNotFound()) {
    ctx.Error(500, "database error");
    return;
  }
  // An account without a password (the empty text) can never log in.
  const bool has_hash = user && !user->Password.empty();
  const bool matches = utils::CheckPassword(req.Password, has_hash ? user->Password : kDummyHash);
  if (!has_hash || !matches) {
    ctx.Error(401, "invalid credentials");
    return;
  }
  awaitTokenEpoch(session, user->ID);
  auto token = jwtManager_.GenerateToken(user->ID, user->Username, user->Role);
  if (!token) {
    ctx.Error(500, "failed to generate token");
    return;
  }
  answerAuth(ctx, 200, *token, *user);
}

// A public route that reads the token itself, with stricter header rules than the
// middleware and a single "invalid token" for every token problem, expiry included.
void AuthHandler::GetCurrentUser(http::Context& ctx) const {
  database::Session session(db_);
  const auto header = ctx.Header("Authorization");
  if (!header || header->empty()) {
    ctx.Error(401, "no token provided");
    return;
  }
  const auto token = text::NonEmptyBearerToken(*header);
  if (!token) {
    ctx.Error(401, "invalid token format");
    return;
  }
  auto claims = jwtManager_.ParseToken(*token);
  if (!claims) {
    ctx.Error(401, "invalid token");
    return;
  }
  auto user = database::FindUser(session, claims->UserID);
  if (!user) {
    AnswerLookupFailure(ctx, user.error(), 404, "user not found");
    return;
  }
  showContact(session, *user);
  json::Writer w;
  w.BeginObject().Key("user");
  user->WriteJSON(w);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

void AuthHandler::GetProfile(http::Context& ctx) const {
  database::Session session(db_);
  const uint64_t user_id = CallerOf(ctx).ID;
  auto user = database::FindUser(session, user_id);
  if (!user) {
    AnswerLookupFailure(ctx, user.error(), 404, "user not found");
    return;
  }
  showContact(session, *user);
  answerUser(ctx, *user);
}

// Only non-empty fields are written, so a field can be changed but never cleared here;
// updated_at moves even when nothing else does.
void AuthHandler::UpdateProfile(http::Context& ctx) const {
  database::Session session(db_);
  const uint64_t user_id = CallerOf(ctx).ID;
  auto bound = binding::Bind<binding::UpdateProfileRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::UpdateProfileRequest& req = *bound;
  if (!req.Avatar.empty() && !images_.Allows(req.Avatar)) {
    ctx.Error(400, "avatar links must point to an allowed host");
    return;
  }
  if (auto problem = binding::NameProblem("nickname", req.Nickname, binding::NameKind::kNickname)) {
    ctx.Error(400, *problem);
    return;
  }
  database::ProfileChanges changes;
  if (!req.Avatar.empty()) changes.Avatar = std::move(req.Avatar);
  if (!req.Bio.empty()) changes.Bio = std::move(req.Bio);
  if (!req.Nickname.empty()) changes.Nickname = std::move(req.Nickname);
  if (!database::UpdateProfile(session, user_id, changes)) {
    ctx.Error(500, "failed to update profile");
    return;
  }
  // The reload is not checked: a failed read answers the zero record.
  User user = database::FindUser(session, user_id).value_or(User{});
  answerUser(ctx, user);
}

}  // namespace handlers
