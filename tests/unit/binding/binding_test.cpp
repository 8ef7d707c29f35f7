/*
 * Checks how JSON text is bound to request records and how the filled records are validated, by
 * comparing exact error texts and field values. A body goes through Bind, which yields nothing on
 * success or a message. A syntax error in the first value wins over a type mismatch, and
 * validation lines appear only when neither occurred. Tables of cases rely on two small helpers,
 * one turning a Bind call into a plain string and one spelling the expected validation line. The
 * tests share no state, so they can run in any order. The last test calls the e-mail check
 * directly, without any JSON.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/binding/requests.h"

namespace {

using binding::Bind;

// Builds one validation line, so line("LoginRequest", "Username", "required") gives "Key:
// 'LoginRequest.Username' Error:Field validation for 'Username' failed on the 'required' tag". The
// field is spelt as the record member, unlike type mismatch messages, which use the JSON key
// (LoginRequest.username). A list entry is passed with its index, as in "Tags[0]". There is no
// trailing newline, so callers join several lines with "\n".
std::string line(const std::string& record, const std::string& field, const std::string& tag) {
  return "Key: '" + record + "." + field + "' Error:Field validation for '" + field +
         "' failed on the '" + tag + "' tag";
}

// Record appears only in the body, so it cannot be deduced and each caller has to name it. The
// record is dropped on return, which makes this fit only for checks on the message; tests that
// look at fields call Bind themselves.
template <typename Record>
std::string errorOf(const std::string& body) {
  Record r;
  // An empty optional means success. The marker keeps success visible in a string comparison and
  // cannot be confused with an empty message.
  return Bind(body, r).value_or("<ok>");
}

// Separates input that holds no value at all (empty or only whitespace, "EOF") from a value that
// starts and then breaks off ("unexpected EOF").
TEST(Bind, DecodeErrorsComeFromTheReader) {
  EXPECT_EQ(errorOf<binding::LoginRequest>(""), "EOF");
  EXPECT_EQ(errorOf<binding::LoginRequest>("  \n"), "EOF");
  EXPECT_EQ(errorOf<binding::LoginRequest>(R"({"username":"bob")"), "unexpected EOF");
  // A colon has to follow the key, so the message names the first character found in its place,
  // after the blank has been skipped.
  EXPECT_EQ(errorOf<binding::LoginRequest>(R"({"username" 1})"),
            "invalid character '1' after object key");
  // The whole first value is checked before anything is bound, so a syntax error wins
  // over an earlier type mismatch.
  EXPECT_EQ(errorOf<binding::LoginRequest>(R"({"username":1,"password":})"),
            "invalid character '}' looking for beginning of value");
  // The number given for username is a type mismatch too, but the missing closing brace is found
  // first, so no mismatch is reported.
  EXPECT_EQ(errorOf<binding::LoginRequest>(R"({"username":1,"password":"x")"), "unexpected EOF");
}

// A mismatch message names the JSON kind found, the record and key, and the type wanted. For
// parent_id a refused number is also quoted exactly as it was written, because there the kind is
// right and only the value is not.
TEST(Bind, TypeMismatchMessages) {
  struct Case {
    const char* name;
    std::string want;
    std::string got;
  };
  // Several bodies also lack required fields, yet a mismatch alone is expected. Whole values
  // written as 1.0, 1e3 or -0 are refused for parent_id, since the written form counts. The upper
  // bound is 9223372036854775807, below what uint64 could hold: one more is refused here, while
  // that value itself is accepted in NullHandling. A bad list element is reported against the
  // list's key with the element type string and no index. A body that is not an object is reported
  // against the record as a whole.
  const Case cases[] = {
      {"number for text",
       "json: cannot unmarshal number into field LoginRequest.username of type string",
       errorOf<binding::LoginRequest>(R"({"username":1,"password":"secret"})")},
      {"object for text",
       "json: cannot unmarshal object into field RegisterRequest.nickname of type string",
       errorOf<binding::RegisterRequest>(R"({"nickname":{"a":1}})")},
      {"array for text",
       "json: cannot unmarshal array into field UpdateProfileRequest.bio of type string",
       errorOf<binding::UpdateProfileRequest>(R"({"bio":[]})")},
      {"bool for text", "json: cannot unmarshal bool into field LikeRequest.post_id of type string",
       errorOf<binding::LikeRequest>(R"({"post_id":true})")},
      {"key named as the record spells it",
       "json: cannot unmarshal number into field LoginRequest.password of type string",
       errorOf<binding::LoginRequest>(R"({"PassWord":5})")},
      {"negative parent",
       "json: cannot unmarshal number -1 into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"post_id":"p","parent_id":-1,"content":"c"})")},
      {"fractional parent",
       "json: cannot unmarshal number 1.0 into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":1.0})")},
      {"exponent parent",
       "json: cannot unmarshal number 1e3 into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":1e3})")},
      {"minus zero parent",
       "json: cannot unmarshal number -0 into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":-0})")},
      {"parent beyond 64 bits",
       "json: cannot unmarshal number 18446744073709551616 into field "
       "CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":18446744073709551616})")},
      {"parent one past the largest stored id",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(
           R"({"post_id":"p","parent_id":9223372036854775808,"content":"c"})")},
      {"parent at the top of 64 bits",
       "json: cannot unmarshal number 18446744073709551615 into field "
       "CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":18446744073709551615})")},
      {"string parent",
       "json: cannot unmarshal string into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":"5"})")},
      {"object parent",
       "json: cannot unmarshal object into field CreateCommentRequest.parent_id of type uint64",
       errorOf<binding::CreateCommentRequest>(R"({"parent_id":{}})")},
      {"string for list",
       "json: cannot unmarshal string into field CreateMicroRequest.images of type []string",
       errorOf<binding::CreateMicroRequest>(R"({"content":"c","images":"a.png"})")},
      {"object for list",
       "json: cannot unmarshal object into field UpdateMicroRequest.tags of type []string",
       errorOf<binding::UpdateMicroRequest>(R"({"tags":{}})")},
      {"number inside list",
       "json: cannot unmarshal number into field CreateMicroRequest.images of type string",
       errorOf<binding::CreateMicroRequest>(R"({"images":["a.png",2]})")},
      {"array inside list",
       "json: cannot unmarshal array into field CreateMicroRequest.tags of type string",
       errorOf<binding::CreateMicroRequest>(R"({"tags":[[]]})")},
      {"string for bool",
       "json: cannot unmarshal string into field UpdateMicroRequest.is_public of type bool",
       errorOf<binding::UpdateMicroRequest>(R"({"is_public":"true"})")},
      {"number for bool",
       "json: cannot unmarshal number into field CreateMicroRequest.is_public of type bool",
       errorOf<binding::CreateMicroRequest>(R"({"is_public":1})")},
      {"array body", "json: cannot unmarshal array into value of type LoginRequest",
       errorOf<binding::LoginRequest>(R"([{"username":"a"}])")},
      {"string body", "json: cannot unmarshal string into value of type RegisterRequest",
       errorOf<binding::RegisterRequest>(R"("x")")},
      {"number body", "json: cannot unmarshal number into value of type LikeRequest",
       errorOf<binding::LikeRequest>("12 ")},
      {"bool body", "json: cannot unmarshal bool into value of type CreateMicroRequest",
       errorOf<binding::CreateMicroRequest>("true")},
  };
  // Each got was already computed while the table was being built, so the loop only compares. The
  // trace adds the case name to a failure message, and because EXPECT_EQ does not stop the test,
  // one run shows every broken row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Binding goes on after a mismatch, so the record can be partly filled even though an error is
// returned. Callers cannot take an error to mean that the record is untouched.
TEST(Bind, FirstMismatchIsReportedAndOtherFieldsAreStillFilled) {
  binding::RegisterRequest r;
  // Three values have the wrong type: email, password and the second username. Only email, the
  // first in the body, is reported.
  auto err =
      Bind(R"({"email":5,"username":"bob","password":[1],"nickname":"nick","username":true})", r);
  EXPECT_EQ(err, "json: cannot unmarshal number into field RegisterRequest.email of type string");
  // The later "username":true is refused without wiping the value already stored.
  EXPECT_EQ(r.Username, "bob");
  EXPECT_EQ(r.Nickname, "nick");
  EXPECT_EQ(r.Email, "");

  // A mismatch is not followed by validation, though Content is empty here.
  binding::CreateMicroRequest m;
  err = Bind(R"({"images":["a",1,"b"],"tags":["t"],"is_public":true})", m);
  EXPECT_EQ(err,
            "json: cannot unmarshal number into field CreateMicroRequest.images of type string");
  // A mismatched element still takes up its position as an empty string, so the entries after it
  // do not shift: "b" stays at index 2.
  EXPECT_EQ(m.Images, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(m.IsPublic);

  // An earlier mismatch is still the error when a later duplicate is fine.
  binding::LoginRequest l;
  err = Bind(R"({"username":1,"username":"alice","password":"pw"})", l);
  EXPECT_EQ(err, "json: cannot unmarshal number into field LoginRequest.username of type string");
  EXPECT_EQ(l.Username, "alice");
}

// Key matching ignores case but needs the whole key. Keys that match nothing are skipped together
// with their value, even a nested one.
TEST(Bind, KeysMatchExactlyThenWithoutCase) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_username;
    std::string want_password;
  };
  const Case cases[] = {
      {"exact", R"({"username":"u","password":"p"})", "u", "p"},
      {"capitalised", R"({"Username":"u","Password":"p"})", "u", "p"},
      {"upper case", R"({"USERNAME":"u","PASSWORD":"p"})", "u", "p"},
      {"mixed case", R"({"uSeRnAmE":"u","pAsSwOrD":"p"})", "u", "p"},
      {"unknown key ignored, capital key used",
       R"({"nope":{"x":[1]},"PASSWORD":"p","username":"u"})", "u", "p"},
      {"escaped key", R"({"user\u006eame":"u","password":"p"})", "u", "p"},
      {"long s folds to s",
       "{\"u\xc5\xbf"
       "ername\":\"u\",\"password\":\"p\"}",
       "u", "p"},
      {"later duplicate wins", R"({"username":"a","Username":"b","password":"p"})", "b", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps a value bound by an earlier row from hiding a key that
    // failed to match.
    binding::LoginRequest r;
    EXPECT_EQ(Bind(c.body, r), std::nullopt);
    EXPECT_EQ(r.Username, c.want_username);
    EXPECT_EQ(r.Password, c.want_password);
  }

  binding::CreateMicroRequest m;
  EXPECT_EQ(Bind(R"({"CONTENT":"c","Is_Public":true,"IMAGES":["a"]})", m), std::nullopt);
  EXPECT_EQ(m.Content, "c");
  EXPECT_TRUE(m.IsPublic);
  EXPECT_EQ(m.Images, (std::vector<std::string>{"a"}));

  // Keys fold by Unicode simple case folding: the Kelvin sign with k, the long s with s; the
  // dotted capital I and the dotless small i fold with nothing, so those keys match no field.
  struct FoldCase {
    const char* name;
    std::string body;
    std::string want;  // the bind answer, "<ok>" when it passes
    std::string want_post_id;
  };
  const FoldCase folds[] = {
      {"ASCII capital", R"({"POST_ID":"p"})", "<ok>", "p"},
      // No record key holds a k, so the Kelvin sign can only show it stands for no other letter.
      {"Kelvin sign is only k", "{\"\xe2\x84\xaa\":\"x\",\"post_id\":\"p\"}", "<ok>", "p"},
      {"long s for s", "{\"po\xc5\xbft_id\":\"p\"}", "<ok>", "p"},
      {"long s in capitals", "{\"PO\xc5\xbfT_ID\":\"p\"}", "<ok>", "p"},
      {"dotless i is not i", "{\"post_\u0131d\":\"x\"}", line("LikeRequest", "PostID", "required"),
       ""},
      {"dotted capital I is not i", "{\"post_\u0130D\":\"x\"}",
       line("LikeRequest", "PostID", "required"), ""},
  };
  for (const auto& c : folds) {
    SCOPED_TRACE(c.name);
    binding::LikeRequest r;
    EXPECT_EQ(Bind(c.body, r).value_or("<ok>"), c.want);
    EXPECT_EQ(r.PostID, c.want_post_id);
  }

  // An unknown key is ignored, so the folded-away parent id leaves ParentID absent.
  binding::CreateCommentRequest comment;
  // The value is a string on purpose: had the key matched parent_id, the result would be a type
  // mismatch and not success.
  EXPECT_EQ(Bind("{\"post_id\":\"p\",\"content\":\"c\",\"parent_\u0131d\":\"5\"}", comment),
            std::nullopt);
  EXPECT_EQ(comment.ParentID, std::nullopt);
  binding::CreateMicroRequest dotless;
  EXPECT_EQ(Bind("{\"content\":\"c\",\"\xc4\xb1MAGES\":[\"x\"]}", dotless), std::nullopt);
  EXPECT_TRUE(dotless.Images.empty());

  // A key with a partial match or extra characters names no field.
  binding::LoginRequest l;
  EXPECT_EQ(Bind(R"({"user":"u","password ":"p","username":"x","password":"y"})", l), std::nullopt);
  EXPECT_EQ(l.Username, "x");
  EXPECT_EQ(l.Password, "y");
}

// What null does depends on the target: an optional number becomes absent, text and bool keep
// their value, a list is emptied, and a null body is accepted as a record with nothing set.
TEST(Bind, NullHandling) {
  binding::UpdateProfileRequest p;
  // Passes because UpdateProfileRequest has no required field; the same body fails for
  // LoginRequest below.
  EXPECT_EQ(Bind("null", p), std::nullopt);
  EXPECT_EQ(p.Nickname, "");

  // A body of null leaves everything empty, so the validation runs on empty fields.
  EXPECT_EQ(errorOf<binding::LoginRequest>(" null "),
            line("LoginRequest", "Username", "required") + "\n" +
                line("LoginRequest", "Password", "required"));

  binding::CreateCommentRequest c;
  EXPECT_EQ(Bind(R"({"post_id":"p","parent_id":null,"content":"hi"})", c), std::nullopt);
  EXPECT_EQ(c.ParentID, std::nullopt);

  // Resetting the record between bodies keeps each check independent of what the previous one
  // stored.
  c = {};
  // A later null takes back the 5, so the id ends up absent and not merely unchanged as a text
  // field would be.
  EXPECT_EQ(Bind(R"({"post_id":"p","parent_id":5,"content":"hi","parent_id":null})", c),
            std::nullopt);
  EXPECT_EQ(c.ParentID, std::nullopt);

  c = {};
  // Zero is a value that is present, distinct from an absent parent id.
  EXPECT_EQ(Bind(R"({"post_id":"p","parent_id":0,"content":"hi"})", c), std::nullopt);
  EXPECT_EQ(c.ParentID, std::optional<uint64_t>(0));

  // The largest id SQLite stores.
  c = {};
  EXPECT_EQ(Bind(R"({"post_id":"p","parent_id":9223372036854775807,"content":"hi"})", c),
            std::nullopt);
  EXPECT_EQ(c.ParentID, std::optional<uint64_t>(9223372036854775807u));

  // null leaves a text or bool field as an earlier value left it, clears a list.
  binding::UpdateMicroRequest m;
  EXPECT_EQ(Bind(R"({"content":"x","content":null,"is_public":true,"is_public":null,)"
                 R"("images":["a"],"images":null,"tags":[null,"t"]})",
                 m),
            std::nullopt);
  EXPECT_EQ(m.Content, "x");
  EXPECT_TRUE(m.IsPublic);
  EXPECT_TRUE(m.Images.empty());
  // A null element still takes a position, here as an empty string because that position held
  // nothing before.
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"", "t"}));

  m = {};
  // A repeated list replaces the earlier one and is not appended to it: ["a","b"] followed by
  // ["c"] leaves one entry.
  EXPECT_EQ(Bind(R"({"content":"x","images":["a","b"],"images":["c"],"tags":[]})", m),
            std::nullopt);
  EXPECT_EQ(m.Images, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(m.Tags.empty());

  // A null element of a repeated list keeps what that position held before.
  m = {};
  EXPECT_EQ(Bind(R"({"content":"x","tags":["a","b"],"tags":[null,"c",null]})", m), std::nullopt);
  // Position 0 keeps "a", position 1 is overwritten with "c", and position 2, which the first list
  // never had, is empty.
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"a", "c", ""}));
}

// A top-level scalar ends where its own text is complete, and what follows is not read. So "01" is
// the number 0 with a leftover 1, and the error is a type mismatch, not a syntax error.
TEST(Bind, TopLevelScalarPrefixIsTheFirstValue) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string empty_login = line("LoginRequest", "Username", "required") + "\n" +
                                  line("LoginRequest", "Password", "required");
  // The two null rows get past binding, since null is accepted for a whole record, and so end in
  // the validation lines for the empty fields.
  const Case cases[] = {
      {"zero then digit", "01", "json: cannot unmarshal number into value of type LoginRequest"},
      {"number then letter", "1x", "json: cannot unmarshal number into value of type LoginRequest"},
      {"true then letter", "truee", "json: cannot unmarshal bool into value of type LoginRequest"},
      {"string then letter", R"("a"b)",
       "json: cannot unmarshal string into value of type LoginRequest"},
      {"null then letter", "nullx", empty_login},
      {"null then comma", "null,", empty_login},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf<binding::LoginRequest>(c.body), c.want);
  }
}

// Text after the closing brace is neither bound nor checked for syntax, so a second object or
// plain words do not cause an error.
TEST(Bind, OnlyTheFirstValueIsRead) {
  binding::LikeRequest r;
  EXPECT_EQ(Bind(R"({"post_id":"first"}{"post_id":"second"})", r), std::nullopt);
  EXPECT_EQ(r.PostID, "first");
  r = {};
  EXPECT_EQ(Bind(R"( {"post_id":"p"} not json at all)", r), std::nullopt);
  EXPECT_EQ(r.PostID, "p");
}

// An invalid byte inside a string does not fail the bind; it is replaced by U+FFFD, which takes
// three bytes in UTF-8. Both literals are split before the b because b is a hex digit and would be
// read as part of the escape.
TEST(Bind, InvalidUTF8BecomesReplacementCharacters) {
  binding::UpdateProfileRequest r;
  EXPECT_EQ(Bind("{\"bio\":\"a\xff"
                 "b\"}",
                 r),
            std::nullopt);
  EXPECT_EQ(r.Bio,
            "a\xef\xbf\xbd"
            "b");
}

// Validation lines follow the order of the record's fields, and a field adds only the first rule
// it breaks: an empty e-mail gives "required" without an "email" line as well.
TEST(Validate, LinesInFieldOrder) {
  const std::string chinese3 = "\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\xb0";  // three characters
  std::string chinese51;
  for (int i = 0; i < 51; ++i) chinese51 += "\xe4\xb8\xad";
  // A bare key and value with no comma or braces, so each body that uses it has to supply the
  // separators around it.
  std::string ok_email = R"("email":"a@b.co")";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The user name needs 3 characters ("ab" fails, three blanks pass) and the password 6 ("12345"
  // fails, six blanks pass); 51 is too long for either. The row with two invalid bytes shows that
  // validation sees the text after replacement: one letter and two replacement characters make
  // exactly 3.
  const Case cases[] = {
      {"short user name and empty e-mail",
       errorOf<binding::RegisterRequest>(R"({"username":"ab","email":"","password":"secret"})"),
       line("RegisterRequest", "Username", "min") + "\n" +
           line("RegisterRequest", "Email", "required")},
      {"everything missing", errorOf<binding::RegisterRequest>("{}"),
       line("RegisterRequest", "Username", "required") + "\n" +
           line("RegisterRequest", "Email", "required") + "\n" +
           line("RegisterRequest", "Password", "required")},
      {"three Chinese characters pass min",
       errorOf<binding::RegisterRequest>("{\"username\":\"" + chinese3 + "\"," + ok_email +
                                         ",\"password\":\"secret\"}"),
       "<ok>"},
      {"51 characters break max",
       errorOf<binding::RegisterRequest>("{\"username\":\"" + chinese51 + "\"," + ok_email +
                                         ",\"password\":\"secret\"}"),
       line("RegisterRequest", "Username", "max")},
      {"blanks pass required and count as characters",
       errorOf<binding::RegisterRequest>(R"({"username":"   ",)" + ok_email +
                                         R"(,"password":"      "})"),
       "<ok>"},
      {"replacement characters are counted once each",
       errorOf<binding::RegisterRequest>("{\"username\":\"a\xff\xfe\"," + ok_email +
                                         ",\"password\":\"secret\"}"),
       "<ok>"},
      {"bad e-mail and long password",
       errorOf<binding::RegisterRequest>(
           R"({"username":"bob","email":"bob@localhost",)"
           R"("password":"123456789012345678901234567890123456789012345678901"})"),
       line("RegisterRequest", "Email", "email") + "\n" +
           line("RegisterRequest", "Password", "max")},
      {"short password",
       errorOf<binding::RegisterRequest>(R"({"username":"bob",)" + ok_email +
                                         R"(,"password":"12345"})"),
       line("RegisterRequest", "Password", "min")},
      {"login password only", errorOf<binding::LoginRequest>(R"({"username":"bob"})"),
       line("LoginRequest", "Password", "required")},
      {"comment without post and content", errorOf<binding::CreateCommentRequest>("{}"),
       line("CreateCommentRequest", "PostID", "required") + "\n" +
           line("CreateCommentRequest", "Content", "required")},
      {"like without post", errorOf<binding::LikeRequest>(R"({"post_id":""})"),
       line("LikeRequest", "PostID", "required")},
      {"micro content required", errorOf<binding::UpdateMicroRequest>(R"({"images":["a"]})"),
       line("UpdateMicroRequest", "Content", "required")},
      {"profile has no rules", errorOf<binding::UpdateProfileRequest>("{}"), "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Validate, ContentLengthLimitsCountCharacters) {
  // The content is pasted in without JSON escaping, so it must not hold quotes, backslashes or
  // control characters.
  auto body = [](const std::string& content) {
    return "{\"post_id\":\"p\",\"content\":\"" + content + "\"}";
  };
  // 2000 characters of three bytes each make 6000 bytes, so a limit counted in bytes would refuse
  // this text. One more character, even a one-byte "x", goes over the limit.
  std::string chinese2000;
  for (int i = 0; i < 2000; ++i) chinese2000 += "\xe4\xb8\xad";
  EXPECT_EQ(errorOf<binding::CreateCommentRequest>(body(chinese2000)), "<ok>");
  EXPECT_EQ(errorOf<binding::CreateCommentRequest>(body(chinese2000 + "x")),
            line("CreateCommentRequest", "Content", "max"));
  EXPECT_EQ(errorOf<binding::CreateMicroRequest>("{\"content\":\"" + chinese2000 + "\"}"), "<ok>");
  EXPECT_EQ(
      errorOf<binding::CreateMicroRequest>("{\"content\":\"" + std::string(2001, 'a') + "\"}"),
      line("CreateMicroRequest", "Content", "max"));
}

TEST(Validate, ProfileAndListLimitsReportEveryBrokenField) {
  // At 2001 characters this is too long both for an image (2000 at most) and for a tag (100 at
  // most).
  const std::string long_entry(2001, 'a');
  std::string many = "[";
  // Every entry but the first is preceded by a comma, giving a valid JSON array of 21 entries, one
  // more than a list may hold.
  for (int i = 0; i < 21; ++i) many += (i ? ",\"" : "\"") + long_entry + "\"";
  many += "]";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The profile body names bio first, yet its line comes last, because the order is that of the
  // record and not of the body. Entry indexes count from zero over the whole list, so the good
  // entry "ok" is passed over and the lines name 0 and 2. In the oversized list all 21 entries are
  // also too long, but the size failure stops the check of the entries.
  const Case cases[] = {
      {"all three profile texts too long",
       errorOf<binding::UpdateProfileRequest>("{\"bio\":\"" + std::string(10001, 'b') +
                                              "\",\"nickname\":\"" + std::string(1001, 'n') +
                                              "\",\"avatar\":\"" + std::string(2001, 'a') + "\"}"),
       line("UpdateProfileRequest", "Nickname", "max") + "\n" +
           line("UpdateProfileRequest", "Avatar", "max") + "\n" +
           line("UpdateProfileRequest", "Bio", "max")},
      {"each long entry by its index",
       errorOf<binding::CreateMicroRequest>("{\"content\":\"c\",\"tags\":[\"" + long_entry +
                                            "\",\"ok\",\"" + long_entry + "\"]}"),
       line("CreateMicroRequest", "Tags[0]", "max") + "\n" +
           line("CreateMicroRequest", "Tags[2]", "max")},
      {"a list over its size is one line, whatever its entries",
       errorOf<binding::UpdateMicroRequest>("{\"content\":\"c\",\"images\":" + many + "}"),
       line("UpdateMicroRequest", "Images", "max")},
      {"empty and null lists pass",
       errorOf<binding::CreateMicroRequest>(R"({"content":"c","images":[],"tags":null})"), "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Validate, PostIDAndMicroListsHaveTheirBoundsInCharacters) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Returns a complete JSON array of n equal entries: list(2, "t") gives ["t","t"]. The entry is
  // not escaped, so it has to be plain text.
  auto list = [](int n, const std::string& entry) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + entry + "\"";
    return out + "]";
  };
  const std::string post500 = repeat("\u00e9", 500);  // two bytes each
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Each limit is tried at its last allowed value and one past it: 500 for a post id, 20 entries
  // for a list, 100 characters for a tag and 2000 for an image. The post id and tag rows at the
  // limit use multi-byte characters, so counting bytes would make them fail. When both lists hold
  // a bad entry, the Images line comes before the Tags line.
  const Case cases[] = {
      {"like: post id of 500 characters",
       errorOf<binding::LikeRequest>("{\"post_id\":\"" + post500 + "\"}"), "<ok>"},
      {"like: post id of 501 characters",
       errorOf<binding::LikeRequest>("{\"post_id\":\"" + post500 + "x\"}"),
       line("LikeRequest", "PostID", "max")},
      {"like: empty post id is still required", errorOf<binding::LikeRequest>(R"({"post_id":""})"),
       line("LikeRequest", "PostID", "required")},
      {"comment: post id of 500 characters",
       errorOf<binding::CreateCommentRequest>("{\"post_id\":\"" + post500 +
                                              "\",\"content\":\"c\"}"),
       "<ok>"},
      {"comment: post id of 501 characters with an empty content",
       errorOf<binding::CreateCommentRequest>("{\"post_id\":\"" + post500 + "x\"}"),
       line("CreateCommentRequest", "PostID", "max") + "\n" +
           line("CreateCommentRequest", "Content", "required")},
      {"20 tags of 100 characters",
       errorOf<binding::CreateMicroRequest>(
           "{\"content\":\"c\",\"tags\":" + list(20, repeat("\u754c", 100)) + "}"),
       "<ok>"},
      {"21 tags",
       errorOf<binding::CreateMicroRequest>("{\"content\":\"c\",\"tags\":" + list(21, "t") + "}"),
       line("CreateMicroRequest", "Tags", "max")},
      {"a tag of 101 characters",
       errorOf<binding::UpdateMicroRequest>("{\"content\":\"c\",\"tags\":[\"a\",\"" +
                                            repeat("\u754c", 101) + "\"]}"),
       line("UpdateMicroRequest", "Tags[1]", "max")},
      {"20 images of 2000 characters",
       errorOf<binding::UpdateMicroRequest>(
           "{\"content\":\"c\",\"images\":" + list(20, std::string(2000, 'i')) + "}"),
       "<ok>"},
      {"21 images",
       errorOf<binding::CreateMicroRequest>("{\"content\":\"c\",\"images\":" + list(21, "i") + "}"),
       line("CreateMicroRequest", "Images", "max")},
      {"an image of 2001 characters and a tag of 101",
       errorOf<binding::CreateMicroRequest>(
           "{\"content\":\"c\",\"images\":" + list(1, std::string(2001, 'i')) +
           ",\"tags\":" + list(1, std::string(101, 't')) + "}"),
       line("CreateMicroRequest", "Images[0]", "max") + "\n" +
           line("CreateMicroRequest", "Tags[0]", "max")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Calls IsEmail on raw text, so invalid bytes reach it unreplaced, which would not happen to a
// value that came through Bind.
TEST(Email, Forms) {
  struct Case {
    const char* name;
    std::string input;
    bool want;
  };
  // Unquoted local parts are atoms joined by single points; quotes also admit blanks, at signs and
  // further quotes. A domain needs two labels, and its last label may neither start nor end with a
  // digit. In quotes, a carriage return and line feed must be followed by a blank, and a second
  // such fold needs one more blank before it: two between the folds pass, one does not. The NUL
  // row passes its length, 9, because a string built from the literal alone would stop at the NUL
  // and fail for lacking an at sign.
  const Case cases[] = {
      {"simple", "a@b.co", true},
      {"dotted local part, one-letter labels, final point", "first.last@a.b.", true},
      {"plus tag", "user+tag@example.com", true},
      {"all specials", "!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"digit first label", "x@1.com", true},
      {"hyphens inside labels", "x@a-b.c-d", true},
      {"point and tilde inside the last label", "x@a.b..c~d", true},
      {"non-ASCII local part and domain",
       "\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.\xe5\xb9\xbf\xe5\x91\x8a", true},
      {"U+00A0 starts the range", "\xc2\xa0@b.co", true},
      {"quoted with blank", "\"john doe\"@example.com", true},
      {"quoted with at sign and quote", "\"a@\"b\"@example.com", true},
      {"empty quoted", "\"\"@a.bc", true},
      {"quoted with folding blank", "\"a\r\n b\"@x.yz", true},
      {"quoted with bare carriage return", "\"a\rb\"@x.yz", true},
      {"two folds with a blank between", "\"\r\n  \r\n \"@a.bc", true},

      {"no at sign", "plainaddress", false},
      {"one-word domain", "bob@localhost", false},
      {"last label ends with a digit", "a@example.com1", false},
      {"last label starts with a digit", "a@b.1com", false},
      {"last label ends with a hyphen", "a@b.c-", false},
      {"label starts with a hyphen", "a@-b.cd", false},
      {"domain starts with a point", "a@.b.co", false},
      {"two final points", "a@b.co..", false},
      {"only a final point", "a@b.", false},
      {"underscore in domain", "a@b_c.de", false},
      {"empty local part", "@b.co", false},
      {"empty domain", "a@", false},
      {"leading point", ".a@b.co", false},
      {"trailing point", "a.@b.co", false},
      {"two points", "a..b@c.de", false},
      {"blank in atom", "a b@c.de", false},
      {"quote in atom", "\"a\"b@c.de", false},
      {"two at signs unquoted", "a@b@c.de", false},
      {"U+0080 not allowed", "\xc2\x80@b.co", false},
      {"invalid byte", "a\xff@b.co", false},
      {"U+FDD0 gap", "\xef\xb7\x90@b.co", false},
      {"U+FFF0 beyond the range", "\xef\xbf\xb0@b.co", false},
      {"line feed without carriage return", "\"a\nb\"@c.de", false},
      {"fold without blank", "\"a\r\nb\"@c.de", false},
      {"two folds back to back", "\"\r\n \r\n \"@a.bc", false},
      {"NUL in quotes", std::string("\"a\0\"@c.de", 9), false},
      {"trailing newline", "a@b.co\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is printed as well, since the case name alone does not show which text was
    // misjudged.
    EXPECT_EQ(binding::IsEmail(c.input), c.want) << c.input;
  }
}

}  // namespace
