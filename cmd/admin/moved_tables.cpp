#include "cmd/admin/moved_tables.h"

#include "internal/database/blocks.h"
#include "internal/database/comment_features.h"
#include "internal/database/guests.h"
#include "internal/database/holds.h"
#include "internal/database/imports.h"
#include "internal/database/mail_links.h"
#include "internal/database/micro_find.h"
#include "internal/database/notify.h"
#include "internal/database/tokens.h"

namespace admin {

// Left out on purpose: `address_confirmations` and `email_link_tokens`. They hold one-time
// links that expire within days (confirmations) or minutes (sign-in links); a reader whose
// confirmation was still waiting is simply asked again on their next comment, and a sign-in
// link is asked for again. Copying them would only carry live credentials into another file.
const std::vector<MovedTable>& MovedTables() {
  using R = ColumnRule;
  static const std::vector<MovedTable> tables = {
      // Guests' contact addresses and keys: without them guests lose their comments' authorship.
      {"guest_contacts",
       database::EnsureGuestTables,
       {{"user_id", R::User}, {"email", R::Text}, {"email_key", R::Text}, {"created_at", R::Time}}},
      {"guest_keys",
       database::EnsureGuestTables,
       {{"key_hash", R::Hex64}, {"user_id", R::User}, {"created_at", R::Time}}},
      // Where imported accounts and comments came from: a second XML import then adds nothing.
      {"import_sources",
       database::EnsureImportSources,
       {{"source", R::Text},
        {"kind", R::Text},
        {"source_id", R::Text},
        {"local_id", R::Positive},
        {"created_at", R::Time}}},
      // Readers who asked for no reply e-mails, and the addresses readers confirmed for them.
      {"notify_unsubscribes",
       database::EnsureNotifyTables,
       {{"user_id", R::User}, {"created_at", R::Time}}},
      {"confirmed_addresses",
       database::EnsureConfirmedAddresses,
       {{"user_id", R::User}, {"address_folded", R::Text}, {"confirmed_at", R::Time}}},
      // Tokens ended by a logout or a password change stay ended after the move.
      {"user_token_epochs",
       database::EnsureTokenEpochs,
       {{"user_id", R::User}, {"not_before", R::Integer}, {"changed_at", R::Time}}},
      // Blocked accounts stay blocked, their hidden comments hidden.
      {"user_blocks",
       database::EnsureUserBlocks,
       {{"user_id", R::User}, {"hide_comments", R::Integer}, {"blocked_at", R::Time}}},
      // Votes with their kept tallies, and pins.
      {"comment_votes",
       database::EnsureCommentVotes,
       {{"comment_id", R::Positive},
        {"user_id", R::User},
        {"value", R::Integer},
        {"updated_at", R::Time}}},
      {"comment_scores",
       database::EnsureCommentVotes,
       {{"comment_id", R::Positive},
        {"ups", R::Integer},
        {"downs", R::Integer},
        {"best", R::Number}}},
      {"comment_pins",
       database::EnsureCommentPins,
       {{"comment_id", R::Positive}, {"post_id", R::Text}, {"created_at", R::Time}}},
      // Authors' pinned micro-posts.
      {"micro_find_pins",
       database::EnsureMicroPins,
       {{"post_id", R::Positive}, {"user_id", R::User}, {"pinned_at", R::Time}}},
      // Why waiting comments wait, so their authors and the moderators still see it.
      {"comment_holds",
       database::EnsureCommentHolds,
       {{"comment_id", R::Positive}, {"reason", R::Text}, {"created_at", R::Time}}},
  };
  return tables;
}

const MovedTable* FindMovedTable(std::string_view name) {
  for (const MovedTable& t : MovedTables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace admin
