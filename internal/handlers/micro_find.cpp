// Finding micro-posts (MICRO_FIND=on): search by tag and words, the tag list, pinned posts.

#include "internal/database/micro_find.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/database/db.h"
#include "internal/database/micros.h"
#include "internal/handlers/answers.h"
#include "internal/handlers/micro.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/models/models.h"
#include "internal/text/search.h"

namespace handlers {
namespace {

constexpr int64_t kMaxSearchPageSize = 50;
constexpr int64_t kTagListSize = 100;

constexpr std::string_view kSearchNeedsTerms = "tag or q is required";
constexpr std::string_view kBadSort = "sort must be newest or relevance";
constexpr std::string_view kSearchFailed = "search failed";
constexpr std::string_view kPinBody = "pinned must be true or false";
constexpr std::string_view kPinNotAllowed = "only the author or an administrator may pin this post";
constexpr std::string_view kTooManyPins = "an author may pin at most 3 posts";

// Optional keys of one answer entry. The snippet is borrowed, so the string must live until
// writeFound returns; null leaves the key out.
struct Extra {
  bool pinned = false;
  const std::string* snippet = nullptr;
};

// A MicroResponse as the feed writes it, with the marks of this feature after its keys.
void writeFound(json::Writer& w, const models::MicroPost& post, int64_t like_count,
                const Extra& extra) {
  w.BeginObject();
  post.WriteFields(w, models::Audience::Public);
  w.Key("like_count").Int(like_count).Key("is_liked").Bool(false);
  // Written only when true: a post that is not pinned has no "pinned" key at all, not a false one.
  if (extra.pinned) w.Key("pinned").Bool(true);
  if (extra.snippet) w.Key("snippet").String(*extra.snippet);
  w.EndObject();
}

// A post without an entry counts 0, which also covers the empty map the callers put in place of a
// failed count.
int64_t likesOf(const database::LikeCounts& likes, uint64_t id) {
  const auto it = likes.find(id);
  return it == likes.end() ? 0 : it->second;
}

}  // namespace

// Checks the parameters before it searches: sort first, then the words of q, then that a tag or q
// was given. A wrong sort is therefore reported even when both terms are missing.
void MicroHandler::SearchMicros(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const binding::Pagination page = binding::ReadPagination(query, kMaxSearchPageSize);

  database::MicroSearch search;
  // Folded before the emptiness test below, so a tag that folds to nothing counts as not given.
  search.tag = database::FoldTag(query.Query("tag"));
  search.user_id = query.Query("user_id");
  const std::string q = query.Query("q");
  const std::string sort = query.Query("sort");
  // An absent sort passes as the empty text and, like "newest", leaves by_relevance false.
  if (sort != "" && sort != "newest" && sort != "relevance") {
    ctx.Error(400, kBadSort);
    return;
  }
  search.by_relevance = sort == "relevance";
  auto words = text::SearchWords(q);
  if (!words) {
    ctx.Error(400, words.error());
    return;
  }
  // A q of blanks counts as absent: alone it gets the 400 below, beside a tag it leaves a plain
  // tag search. A q with other characters but no words is present, and gets the empty list further
  // down even when a tag was given.
  const bool has_q = q.find_first_not_of(" \t\r\n") != std::string::npos;
  if (search.tag.empty() && !has_q) {
    ctx.Error(400, kSearchNeedsTerms);
    return;
  }
  binding::Pagination answered = page;
  // A search of separators alone names no word, so it finds nothing.
  if (has_q && words->empty()) {
    AnswerList(ctx, answered, [](json::Writer&) {});
    return;
  }
  search.match = text::FtsQuery(*words);

  auto found = database::FindMicroSearch(session, search, page.page_size, PageOffset(page));
  if (!found) {
    ctx.Error(500, kSearchFailed);
    return;
  }
  const std::vector<models::MicroPost>& posts = found->posts;
  // A failed like count shows zeros instead of failing a search that succeeded.
  const auto likes = database::CountMicroLikes(session, posts).value_or(database::LikeCounts{});
  answered.total = found->total;
  AnswerList(ctx, answered, [&](json::Writer& w) {
    for (const auto& post : posts) {
      Extra extra;
      // Declared outside the if because extra keeps a pointer to it until writeFound has run.
      std::string snippet;
      if (!search.match.empty()) {
        snippet = text::SearchSnippet(post.Content, *words);
        extra.snippet = &snippet;
      }
      writeFound(w, post, likesOf(likes, post.ID), extra);
    }
  });
}

void MicroHandler::GetTags(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  // An author with no tags, or a blog without any, is answered with [] since the array is opened
  // before the loop.
  auto tags = database::MicroTags(session, query.Query("user_id"), kTagListSize);
  if (!tags) {
    ctx.Error(500, kSearchFailed);
    return;
  }
  json::Writer w;
  w.BeginArray();
  for (const auto& t : *tags) {
    w.BeginObject().Key("tag").String(t.Tag).Key("count").Int(t.Count).EndObject();
  }
  w.EndArray();
  ctx.JSON(200, w.Take());
}

// The author, or an administrator (the role as the auth step re-read it), pins or unpins.
void MicroHandler::SetPin(http::Context& ctx) const {
  database::Session session(db_);
  const http::Principal& caller = CallerOf(ctx);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  // Looked up directly, as loadMicro sits in the unnamed namespace of micro.cpp and cannot be
  // called from here.
  auto post = database::FindMicro(session, *id);
  if (!post) {
    AnswerLookupFailure(ctx, post.error(), 404, "not found");
    return;
  }
  // Comes before the body is read, so a caller without the right gets 403 whatever the body holds.
  if (post->UserID != caller.ID && !caller.IsAdmin()) {
    ctx.Error(403, kPinNotAllowed);
    return;
  }
  // Empty means no usable value was sent, which differs from false: {"pinned":false} unpins, while
  // {"pinned":1}, {} or a body that is not an object ends in the 400 below.
  std::optional<bool> pinned;
  if (auto body = json::ParseFirst(ctx.Body()); body && body->kind == json::Value::Kind::Object) {
    for (const auto& [key, value] : body->members) {
      if (key == "pinned" && value.kind == json::Value::Kind::Bool) pinned = value.boolean;
    }
  }
  if (!pinned) {
    ctx.Error(400, kPinBody);
    return;
  }
  // The post's author is passed, not the caller, so a pin set by an administrator is handled under
  // the author's limit.
  auto outcome = database::SetMicroPin(session, post->ID, post->UserID, *pinned);
  if (!outcome) {
    ctx.Error(500, "database error");
    return;
  }
  if (*outcome == database::PinOutcome::kTooMany) {
    ctx.Error(409, kTooManyPins);
    return;
  }
  json::Writer w;
  w.BeginObject().Key("id").Uint(post->ID).Key("pinned").Bool(*pinned).EndObject();
  ctx.JSON(200, w.Take());
}

// The pinned posts stand before the others as if they were the newest: page n is the slice
// [(n-1)*size, n*size) of pinned-then-the-rest, so the total and the pages stay as in the
// feed without pins.
void MicroHandler::authorFeedWithPins(http::Context& ctx, database::Session& session,
                                      const std::string& user_id,
                                      const binding::Pagination& page) const {
  // Runs on the session of GetMicros, inside the read transaction opened there, so the total, the
  // pins and the other posts are read together. A failure of either read fails the request, since
  // the page could not be put together without it.
  auto total = database::CountPublicMicros(session, user_id);
  auto pinned = database::PinnedMicros(session, user_id);
  if (!total || !pinned) {
    ctx.Error(500, "获取失败");
    return;
  }
  const auto k = static_cast<int64_t>(pinned->size());
  const int64_t from = PageOffset(page);
  std::vector<models::MicroPost> shown;
  std::vector<uint64_t> pinned_ids;
  // Goes through all pins, not just those of this page: every id is needed to keep pinned posts
  // out of the second query, or they would appear again at their usual place. With 3 pins and size
  // 2, page 2 has from = 2 and shows only the third pin.
  for (int64_t i = 0; i < k; ++i) {
    pinned_ids.push_back((*pinned)[i].ID);
    if (i >= from && i - from < page.page_size) shown.push_back((*pinned)[i]);
  }
  // Taken before the other posts are appended; entries below this index are the ones marked pinned
  // when the answer is written.
  const size_t pinned_shown = shown.size();
  const int64_t rest = page.page_size - static_cast<int64_t>(pinned_shown);
  // Pins that fill the page leave nothing to fetch, so the second query is skipped.
  if (rest > 0) {
    // The offset counts unpinned posts only, hence from less the k pins. With 3 pins and size 2,
    // page 2 takes 1 post at offset max(0, 2-3) = 0, and page 3 takes 2 posts at offset 4-3 = 1,
    // so none is skipped or shown twice.
    auto others = database::FindAuthorMicrosExcept(session, user_id, pinned_ids, rest,
                                                   std::max<int64_t>(0, from - k));
    if (!others) {
      ctx.Error(500, "获取失败");
      return;
    }
    for (auto& p : *others) shown.push_back(std::move(p));
  }
  const auto likes = database::CountMicroLikes(session, shown).value_or(database::LikeCounts{});
  binding::Pagination answered = page;
  answered.total = *total;
  AnswerList(ctx, answered, [&](json::Writer& w) {
    for (size_t i = 0; i < shown.size(); ++i) {
      writeFound(w, shown[i], likesOf(likes, shown[i].ID), Extra{i < pinned_shown, nullptr});
    }
  });
}

}  // namespace handlers
