#pragma once

namespace database {

// What a pin request came to: pinned (or unpinned), or refused because the limit of pins
// (per article for comments, per author for micro-posts) is reached.
enum class PinOutcome { kDone, kTooMany };

}  // namespace database
