#pragma once

// One connection's session. Private to internal/http.

#include <atomic>
#include <memory>

#include "internal/http/budget_impl.h"
#include "internal/http/engine.h"
#include "internal/http/engine_impl.h"
#include "internal/http/lanes_impl.h"
#include "internal/http/net_impl.h"
#include "internal/http/registry_impl.h"

namespace http::detail {

// What every session of one server shares.
struct ServerState {
  const Engine::Impl& impl;
  Lanes& lanes;
  BodyBudget& budget;
  Registry& registry;
  FairGate& hash_gate;
  std::atomic<bool> stopping{false};
};

// Serves requests on `socket` until the connection ends; `conn` is already in the registry,
// and leaves it however the session ends. An exception is logged, never thrown.
asio::awaitable<void> sessionGuarded(tcp::socket socket, ServerState& st,
                                     std::shared_ptr<Conn> conn);

}  // namespace http::detail
