#pragma once

#include "internal/http/context.h"

namespace handlers {

class CommentHandler {
 public:
  void CreateComment(http::Context& ctx) const;
  void GetComments(http::Context& ctx) const;
  void DeleteComment(http::Context& ctx) const;
};

}  // namespace handlers
