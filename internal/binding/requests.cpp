#include "internal/binding/requests.h"

#include <cstdint>
#include <span>
#include <variant>

#include "internal/json/reader.h"
#include "internal/json/utf8.h"
#include "internal/text/text.h"

namespace binding {

namespace {

using json::Value;

// One rule of a field, checked left to right. `param` is the count of min/max.
struct Rule {
  enum Kind { Required, Min, Max, Email } kind;
  size_t param = 0;
};

// A record field as the binder sees it: names for messages, where to store, what to check.
struct Field {
  std::string_view name;  // field name in validation messages
  std::string_view key;   // JSON key
  std::variant<std::string*, bool*, std::optional<uint64_t>*, std::vector<std::string>*> target;
  std::span<const Rule> rules = {};       // on a list, max counts its entries
  std::span<const Rule> item_rules = {};  // each entry of a list
};

constexpr Rule kRequired[] = {{Rule::Required}};
constexpr Rule kUsernameRules[] = {{Rule::Required}, {Rule::Min, 3}, {Rule::Max, 50}};
constexpr Rule kEmailRules[] = {{Rule::Required}, {Rule::Email}};
constexpr Rule kPasswordRules[] = {{Rule::Required}, {Rule::Min, 6}, {Rule::Max, 50}};
constexpr Rule kCommentContentRules[] = {{Rule::Required}, {Rule::Min, 1}, {Rule::Max, 2000}};
constexpr Rule kMicroContentRules[] = {{Rule::Required}, {Rule::Max, 2000}};
// Bounds on what one account can make every listed record repeat.
constexpr Rule kNicknameRules[] = {{Rule::Max, 1000}};
constexpr Rule kAvatarRules[] = {{Rule::Max, 2000}};
constexpr Rule kBioRules[] = {{Rule::Max, 10000}};
constexpr Rule kMicroListRules[] = {{Rule::Max, 20}};
constexpr Rule kMicroTagRules[] = {{Rule::Max, 100}};
constexpr Rule kMicroImageRules[] = {{Rule::Max, 2000}};
// An article's post id is stored with every like and comment of it.
constexpr Rule kPostIDRules[] = {{Rule::Required}, {Rule::Max, 500}};
// Ids are stored as SQLite's signed 64-bit integers.
constexpr uint64_t kMaxStoredID = uint64_t{INT64_MAX};

std::string_view ruleTag(Rule::Kind kind) {
  switch (kind) {
    case Rule::Required:
      return "required";
    case Rule::Min:
      return "min";
    case Rule::Max:
      return "max";
    case Rule::Email:
      return "email";
  }
  return "";
}

inline char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Compares a document key with a record key (ASCII) without regard to case, by Unicode
// simple case folding: ASCII letters fold together, and the only other letters that fold
// onto an ASCII letter are the long s (s) and the Kelvin sign (k). The dotted capital I and
// the dotless small i fold with nothing else.
bool equalFold(std::string_view key, std::string_view record_key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t i = 0;
  for (const char want : record_key) {
    if (i == key.size()) return false;
    char got;
    if (p[i] < 0x80) {
      got = char(p[i]);
      ++i;
    } else {
      char32_t r;
      const size_t len = json::DecodeRune(p + i, key.size() - i, r);
      if (len == 0) return false;
      i += len;
      switch (r) {
        case 0x017F:
          got = 'S';
          break;
        case 0x212A:
          got = 'K';
          break;
        default:
          return false;
      }
    }
    if (upperASCII(got) != upperASCII(want)) return false;
  }
  return i == key.size();
}

Field* matchField(std::span<Field> fields, std::string_view key) {
  for (Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (Field& f : fields) {
    if (equalFold(key, f.key)) return &f;
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(std::string_view record) : record_(record) {}

  // Fills the fields from the object's members in document order. Type mismatches do not
  // stop the walk; the first one is kept.
  void Object(Value& obj, std::span<Field> fields) {
    for (auto& [key, value] : obj.members) {
      if (Field* f = matchField(fields, key)) store(*f, value);
    }
  }

  // The body's first value is not an object: nothing is filled.
  void TopLevelMismatch(const Value& v) {
    error_ = "json: cannot unmarshal " + std::string(json::KindName(v.kind)) +
             " into value of type " + std::string(record_);
  }

  std::optional<std::string> Error() const { return error_; }

 private:
  // Keeps the first mismatch. `number` is the number's text when the kind alone does not
  // say why it was refused.
  void mismatch(Value::Kind kind, std::string_view key, std::string_view type,
                std::string_view number = {}) {
    if (error_) return;
    std::string msg = "json: cannot unmarshal ";
    msg += json::KindName(kind);
    if (!number.empty()) {
      msg += ' ';
      msg += number;
    }
    msg += " into field ";
    msg += record_;
    msg += '.';
    msg += key;
    msg += " of type ";
    msg += type;
    error_ = std::move(msg);
  }

  void store(const Field& f, Value& v) {
    std::visit([&](auto* target) { storeInto(*target, f.key, v); }, f.target);
  }

  void storeInto(std::string& s, std::string_view key, Value& v) {
    if (v.kind == Value::Kind::String) {
      s = std::move(v.text);
    } else if (v.kind != Value::Kind::Null) {
      mismatch(v.kind, key, "string");
    }
  }

  void storeInto(bool& b, std::string_view key, const Value& v) {
    if (v.kind == Value::Kind::Bool) {
      b = v.boolean;
    } else if (v.kind != Value::Kind::Null) {
      mismatch(v.kind, key, "bool");
    }
  }

  void storeInto(std::optional<uint64_t>& o, std::string_view key, const Value& v) {
    if (v.kind == Value::Kind::Null) {
      o.reset();
      return;
    }
    // Any other value makes the field present before it is read.
    if (!o) o = 0;
    if (v.kind != Value::Kind::Number) {
      mismatch(v.kind, key, "uint64");
    } else if (auto n = text::ParseDigits(v.text); n && *n <= kMaxStoredID) {
      o = n;
    } else {
      mismatch(v.kind, key, "uint64", v.text);
    }
  }

  void storeInto(std::vector<std::string>& list, std::string_view key, Value& v) {
    if (v.kind == Value::Kind::Null) {
      list.clear();
      return;
    }
    if (v.kind != Value::Kind::Array) {
      mismatch(v.kind, key, "[]string");
      return;
    }
    // An element that is not a string keeps what the same position held from an earlier
    // value of the key, if any.
    std::vector<std::string> earlier = std::move(list);
    list.assign(v.items.size(), std::string());
    for (size_t i = 0; i < v.items.size(); ++i) {
      Value& item = v.items[i];
      if (item.kind == Value::Kind::String) {
        list[i] = std::move(item.text);
        continue;
      }
      if (i < earlier.size()) list[i] = std::move(earlier[i]);
      if (item.kind != Value::Kind::Null) mismatch(item.kind, key, "string");
    }
  }

  std::string_view record_;
  std::optional<std::string> error_;
};

bool breaks(const Rule& rule, const std::string& value) {
  switch (rule.kind) {
    case Rule::Required:
      return value.empty();
    case Rule::Min:
      return json::CountRunes(value) < rule.param;
    case Rule::Max:
      return json::CountRunes(value) > rule.param;
    case Rule::Email:
      return !IsEmail(value);
  }
  return false;
}

bool breaks(const Rule& rule, const std::vector<std::string>& list) {
  return rule.kind == Rule::Max && list.size() > rule.param;
}

void appendFailure(std::string& out, std::string_view record, std::string_view name,
                   Rule::Kind kind) {
  if (!out.empty()) out += '\n';
  out += "Key: '";
  out += record;
  out += '.';
  out += name;
  out += "' Error:Field validation for '";
  out += name;
  out += "' failed on the '";
  out += ruleTag(kind);
  out += "' tag";
}

// The first broken rule of the value, if any.
template <typename Value>
const Rule* firstBroken(std::span<const Rule> rules, const Value& value) {
  for (const Rule& rule : rules) {
    if (breaks(rule, value)) return &rule;
  }
  return nullptr;
}

std::optional<std::string> validate(std::string_view record, std::span<const Field> fields) {
  std::string out;
  for (const Field& f : fields) {
    if (f.rules.empty() && f.item_rules.empty()) continue;
    if (auto* const* list = std::get_if<std::vector<std::string>*>(&f.target)) {
      // A list over its size is one failure; otherwise each entry is checked, named by index.
      if (const Rule* rule = firstBroken(f.rules, **list)) {
        appendFailure(out, record, f.name, rule->kind);
        continue;
      }
      for (size_t i = 0; i < (*list)->size(); ++i) {
        if (const Rule* rule = firstBroken(f.item_rules, (**list)[i])) {
          appendFailure(out, record, std::string(f.name) + "[" + std::to_string(i) + "]",
                        rule->kind);
        }
      }
      continue;
    }
    // Every other rule applies to a text field.
    if (const Rule* rule = firstBroken(f.rules, *std::get<std::string*>(f.target))) {
      appendFailure(out, record, f.name, rule->kind);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Decodes the first JSON value of the body into the fields, then validates them.
std::optional<std::string> bindRecord(std::string_view body, std::string_view record,
                                      std::span<Field> fields) {
  auto parsed = json::ParseFirst(body);
  if (!parsed) return std::move(parsed.error());
  Decoder decoder(record);
  if (parsed->kind == Value::Kind::Object) {
    decoder.Object(*parsed, fields);
  } else if (parsed->kind != Value::Kind::Null) {
    decoder.TopLevelMismatch(*parsed);
  }
  if (auto err = decoder.Error()) return err;
  return validate(record, fields);
}

}  // namespace

std::optional<std::string> Bind(std::string_view body, RegisterRequest& out) {
  Field fields[] = {
      {"Username", "username", &out.Username, kUsernameRules},
      {"Email", "email", &out.Email, kEmailRules},
      {"Password", "password", &out.Password, kPasswordRules},
      {"Nickname", "nickname", &out.Nickname},
  };
  return bindRecord(body, "RegisterRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, LoginRequest& out) {
  Field fields[] = {
      {"Username", "username", &out.Username, kRequired},
      {"Password", "password", &out.Password, kRequired},
  };
  return bindRecord(body, "LoginRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, UpdateProfileRequest& out) {
  Field fields[] = {
      {"Nickname", "nickname", &out.Nickname, kNicknameRules},
      {"Avatar", "avatar", &out.Avatar, kAvatarRules},
      {"Bio", "bio", &out.Bio, kBioRules},
  };
  return bindRecord(body, "UpdateProfileRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, CreateCommentRequest& out) {
  Field fields[] = {
      {"PostID", "post_id", &out.PostID, kPostIDRules},
      {"ParentID", "parent_id", &out.ParentID},
      {"Content", "content", &out.Content, kCommentContentRules},
  };
  return bindRecord(body, "CreateCommentRequest", fields);
}

namespace {

constexpr Rule kGuestNicknameRules[] = {{Rule::Required}, {Rule::Min, 1}, {Rule::Max, 50}};

}  // namespace

std::optional<std::string> Bind(std::string_view body, GuestCommentRequest& out) {
  Field fields[] = {
      {"PostID", "post_id", &out.PostID, kRequired},
      {"ParentID", "parent_id", &out.ParentID},
      {"Content", "content", &out.Content, kCommentContentRules},
      {"Nickname", "nickname", &out.Nickname, kGuestNicknameRules},
      {"Email", "email", &out.Email, kEmailRules},
      {"GuestKey", "guest_key", &out.GuestKey},
  };
  return bindRecord(body, "GuestCommentRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, UpdateCommentRequest& out) {
  Field fields[] = {
      {"Content", "content", &out.Content, kCommentContentRules},
  };
  return bindRecord(body, "UpdateCommentRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, CommentStatusRequest& out) {
  Field fields[] = {
      {"Status", "status", &out.Status},
      {"UpdatedAt", "updated_at", &out.UpdatedAt},
  };
  return bindRecord(body, "CommentStatusRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, EmailLinkRequest& out) {
  Field fields[] = {
      {"Email", "email", &out.Email, kEmailRules},
  };
  return bindRecord(body, "EmailLinkRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, EmailLinkRedeemRequest& out) {
  static constexpr Rule kTokenRules[] = {{Rule::Required}, {Rule::Max, 100}};
  Field fields[] = {
      {"Token", "token", &out.Token, kTokenRules},
  };
  return bindRecord(body, "EmailLinkRedeemRequest", fields);
}

std::optional<std::string> Bind(std::string_view body, LikeRequest& out) {
  Field fields[] = {
      {"PostID", "post_id", &out.PostID, kPostIDRules},
  };
  return bindRecord(body, "LikeRequest", fields);
}

namespace {

template <typename MicroRequest>
std::optional<std::string> bindMicro(std::string_view body, std::string_view record,
                                     MicroRequest& out) {
  Field fields[] = {
      {"Content", "content", &out.Content, kMicroContentRules},
      {"Images", "images", &out.Images, kMicroListRules, kMicroImageRules},
      {"Tags", "tags", &out.Tags, kMicroListRules, kMicroTagRules},
      {"IsPublic", "is_public", &out.IsPublic},
  };
  return bindRecord(body, record, fields);
}

}  // namespace

std::optional<std::string> Bind(std::string_view body, CreateMicroRequest& out) {
  return bindMicro(body, "CreateMicroRequest", out);
}

std::optional<std::string> Bind(std::string_view body, UpdateMicroRequest& out) {
  return bindMicro(body, "UpdateMicroRequest", out);
}

}  // namespace binding
