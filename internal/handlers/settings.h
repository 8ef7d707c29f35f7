#pragma once

#include <string>

#include "internal/config/config.h"

namespace handlers {

// What the server tells its widget about itself at GET /api/settings: the switches that change
// what a reader may do. Facts the settings alone do not say are given beside them.
struct PublicFacts {
  bool feeds = false;  // the feed routes exist (FEEDS=on with a usable PUBLIC_URL)
};

// The answer of GET /api/settings, one JSON object made once at start-up; "" when no switch
// is on, and then the route does not exist (404, as on a server without these settings).
// Each switch is one line in SettingsAnswer: a new one adds its key there, and whether it
// counts as on.
std::string SettingsAnswer(const config::Config& cfg, const PublicFacts& facts);

}  // namespace handlers
