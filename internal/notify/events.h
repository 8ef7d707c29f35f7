#pragma once

// What the comment area tells the notification worker. The handler calls these after its
// transaction committed; an implementation must return at once (queue, never block or fail the
// request). Implementations are shared by every request thread and must be thread-safe.

#include "internal/models/models.h"

namespace notify {

struct CommentEvent {
  models::Comment comment;  // as stored, with its author loaded (e-mail included)
  bool pending = false;     // waits for approval
  std::string client;       // the client address that sent it; "" when not known
};

class CommentSink {
 public:
  virtual ~CommentSink() = default;
  // A comment or reply was stored (approved or pending).
  virtual void CommentCreated(const CommentEvent& event) = 0;
  // A comment that waited was approved by an administrator.
  virtual void CommentApproved(const CommentEvent& event) = 0;
};

}  // namespace notify
