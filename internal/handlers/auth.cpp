#include "internal/handlers/auth.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/binding/requests.h"
#include "internal/database/users.h"
#include "internal/handlers/answers.h"
#include "internal/json/writer.h"
#include "internal/middleware/auth.h"
#include "internal/models/models.h"
#include "internal/text/text.h"
#include "internal/utils/password.h"

namespace handlers {

namespace {

using models::User;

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
  binding::RegisterRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }
  // A failing look-up is not a refusal: the unique indexes still guard the insert.
  if (database::FindUserByUsername(req.Username)) {
    ctx.Error(409, "username already exists");
    return;
  }
  if (database::FindUserByEmail(req.Email)) {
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
  if (!database::CreateUser(user)) {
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
  binding::LoginRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }
  auto user = database::FindUserByLogin(req.Username);
  if (!user) {
    AnswerLookupFailure(ctx, user.error(), 401, "invalid credentials");
    return;
  }
  if (!utils::CheckPassword(req.Password, user->Password)) {
    ctx.Error(401, "invalid credentials");
    return;
  }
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
  auto user = database::FindUser(claims->UserID);
  if (!user) {
    AnswerLookupFailure(ctx, user.error(), 404, "user not found");
    return;
  }
  json::Writer w;
  w.BeginObject().Key("user");
  user->WriteJSON(w);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

void AuthHandler::GetProfile(http::Context& ctx) const {
  const uint64_t user_id = middleware::GetUserID(ctx).first;
  auto user = database::FindUser(user_id);
  if (!user) {
    AnswerLookupFailure(ctx, user.error(), 404, "user not found");
    return;
  }
  answerUser(ctx, *user);
}

// Only non-empty fields are written, so a field can be changed but never cleared here;
// updated_at moves even when nothing else does.
void AuthHandler::UpdateProfile(http::Context& ctx) const {
  const uint64_t user_id = middleware::GetUserID(ctx).first;
  binding::UpdateProfileRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }
  database::ProfileChanges changes;
  if (!req.Avatar.empty()) changes.Avatar = std::move(req.Avatar);
  if (!req.Bio.empty()) changes.Bio = std::move(req.Bio);
  if (!req.Nickname.empty()) changes.Nickname = std::move(req.Nickname);
  if (!database::UpdateProfile(user_id, changes)) {
    ctx.Error(500, "failed to update profile");
    return;
  }
  // The reload is not checked: a failed read answers the zero record.
  User user = database::FindUser(user_id).value_or(User{});
  answerUser(ctx, user);
}

}  // namespace handlers
