#pragma once

#include "internal/http/context.h"
#include "internal/utils/jwt.h"

namespace handlers {

class MicroHandler {
 public:
  // The token service lets GetMicro recognise an optional caller on its public route.
  explicit MicroHandler(const utils::JWTManager& jwt) : jwt_(jwt) {}

  void CreateMicro(http::Context& ctx) const;
  void UpdateMicro(http::Context& ctx) const;
  void DeleteMicro(http::Context& ctx) const;
  void GetMicros(http::Context& ctx) const;
  void GetMicro(http::Context& ctx) const;
  void ToggleLike(http::Context& ctx) const;
  void GetHeatmap(http::Context& ctx) const;
  void GetStats(http::Context& ctx) const;

 private:
  const utils::JWTManager& jwt_;
};

}  // namespace handlers
