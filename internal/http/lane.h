#pragma once

namespace http {

// Where a route's chain runs. Each lane has threads and a queue of its own, so requests of
// one lane never wait behind those of another.
enum class Lane {
  kInline,  // on the connection's I/O thread: only for handlers that never block
  kRead,    // database reads
  kWrite,   // database writes, which may wait for the writer lock
  kHash,    // password hashing (bcrypt)
};

}  // namespace http
