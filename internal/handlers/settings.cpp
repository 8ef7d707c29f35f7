/*
 * Turns the comment settings and the given facts into one JSON object, or into an empty string
 * when no switch is on. SettingsAnswer passes each value together with its own on/off test to
 * Answer, which writes the key either way and remembers whether any test held.
 */
#include "internal/handlers/settings.h"

#include <string_view>

#include "internal/json/writer.h"

namespace handlers {
namespace {

std::string_view moderationName(config::Moderation mode) {
  switch (mode) {
    case config::Moderation::First:
      return "first";
    case config::Moderation::All:
      return "all";
    // Leaves the switch for the shared return, so a value outside the enumerators also reads as
    // "off".
    case config::Moderation::Off:
      break;
  }
  return "off";
}

// The answer's object, and whether any of its switches is on.
class Answer {
 public:
  Answer() { w_.BeginObject(); }
  void Flag(std::string_view key, bool on) {
    w_.Key(key).Bool(on);
    any_ = any_ || on;
  }
  void Text(std::string_view key, std::string_view value, bool on) {
    w_.Key(key).String(value);
    any_ = any_ || on;
  }
  // A number, or null when the switch is off.
  void Number(std::string_view key, int64_t value, bool on) {
    w_.Key(key);
    if (on) {
      w_.Int(value);
    } else {
      w_.Null();
    }
    any_ = any_ || on;
  }
  std::string Take() {
    w_.EndObject();
    return any_ ? w_.Take() : std::string();
  }

 private:
  json::Writer w_;
  bool any_ = false;
};

}  // namespace

std::string SettingsAnswer(const config::Config& cfg, const PublicFacts& facts) {
  const config::CommentConfig& c = cfg.Comments;
  Answer a;
  a.Text("moderation", moderationName(c.Mode), c.Mode != config::Moderation::Off);
  // Zero counts as on here but not for edit_minutes: HoldLinks 0 is written as 0, EditMinutes 0 as
  // null.
  a.Number("hold_links", c.HoldLinks, c.HoldLinks >= 0);
  a.Flag("guests", c.Guests);
  a.Number("edit_minutes", c.EditMinutes, c.EditMinutes > 0);
  a.Flag("feeds", facts.feeds);
  return a.Take();
}

}  // namespace handlers
