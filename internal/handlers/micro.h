#pragma once

#include <string>
#include <utility>

#include "internal/binding/params.h"
#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/models/models.h"
#include "internal/utils/jwt.h"

namespace handlers {

// Micro-posts. Refers to the database handle and the token service, which must outlive it; one
// object serves every request thread (each request runs on a Session of its own).
class MicroHandler {
 public:
  // The token service lets GetMicro recognise an optional caller on its public route.
  // `micros` says who may publish, `images` where image links may point.
  MicroHandler(database::Handle& db, const utils::JWTManager& jwt, config::MicroConfig micros = {},
               config::ImageConfig images = {})
      : db_(db), jwt_(jwt), micros_(micros), images_(std::move(images)) {}

  void CreateMicro(http::Context& ctx) const;
  void UpdateMicro(http::Context& ctx) const;
  void DeleteMicro(http::Context& ctx) const;
  void GetMicros(http::Context& ctx) const;
  void GetMicro(http::Context& ctx) const;
  void ToggleLike(http::Context& ctx) const;
  void GetHeatmap(http::Context& ctx) const;
  void GetStats(http::Context& ctx) const;
  // MICRO_FIND=on (micro_find.cpp): tag and text search, the tag list, pinning.
  void SearchMicros(http::Context& ctx) const;
  void GetTags(http::Context& ctx) const;
  void SetPin(http::Context& ctx) const;

 private:
  // The rendered form of a post (COMMENT_FORMAT=markdown), written and read.
  void storeRendered(database::Session& session, models::MicroPost& post) const;
  void loadRendered(database::Session& session, models::MicroPost& post) const;
  // One author's feed with that author's pinned posts first (MICRO_FIND=on).
  void authorFeedWithPins(http::Context& ctx, database::Session& session,
                          const std::string& user_id, const binding::Pagination& page) const;

  database::Handle& db_;
  const utils::JWTManager& jwt_;
  config::MicroConfig micros_;
  config::ImageConfig images_;
};

}  // namespace handlers
