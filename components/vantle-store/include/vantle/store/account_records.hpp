// The accounts the store keeps and the synchronisation state of each kind of
// object in them. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <vantle/json/record.hpp>

namespace vantle::store {

// One JMAP account of the session. The store orders accounts by when they
// were first written.
struct Account {
  std::string id;
  std::string name;
  bool is_personal = true;
  bool is_read_only = false;
  friend bool operator==(const Account&, const Account&) = default;
};

constexpr auto json_record(std::type_identity<Account>) {
  using A = Account;
  using json::field;
  return json::record("Account", field("id", &A::id), field("name", &A::name), field("isPersonal", &A::is_personal),
                      field("isReadOnly", &A::is_read_only));
}

// The meta settings that belong to one account: its purge removes them with
// its rows. When its mail was last found to match the server, and when its
// last sync pass completed (Unix seconds, as decimal text); and, while it is
// set ("1"), that e-mail changes were stored that came in several pages and
// the mail is still to be compared with the server.
enum class AccountMeta : std::uint8_t { mail_reconciled_at, pass_completed_at, mail_comparison_owed };
inline constexpr AccountMeta kAccountMetas[] = {AccountMeta::mail_reconciled_at, AccountMeta::pass_completed_at,
                                                AccountMeta::mail_comparison_owed};

// "sync.mail_reconciled_at.<account id>", "sync.pass_completed_at.<account id>",
// "sync.mail_comparison_owed.<account id>".
inline std::string account_meta_key(AccountMeta which, std::string_view account_id) {
  std::string key = which == AccountMeta::mail_reconciled_at  ? "sync.mail_reconciled_at."
                    : which == AccountMeta::pass_completed_at ? "sync.pass_completed_at."
                                                              : "sync.mail_comparison_owed.";
  key += account_id;
  return key;
}

// The kinds of synchronised object; their texts are the `object_type`
// column of `sync_state`.
enum class ObjectType : std::uint8_t { Mailbox, Email, Thread, ContactCard, Calendar, CalendarEvent };

// "Mailbox", "Email", "Thread", "ContactCard", "Calendar", "CalendarEvent".
constexpr std::string_view object_type_text(ObjectType type) {
  switch (type) {
    case ObjectType::Mailbox: return "Mailbox";
    case ObjectType::Email: return "Email";
    case ObjectType::Thread: return "Thread";
    case ObjectType::ContactCard: return "ContactCard";
    case ObjectType::Calendar: return "Calendar";
    case ObjectType::CalendarEvent: return "CalendarEvent";
  }
  return "Mailbox";
}

// One stored synchronisation state. An absent `state` means a full
// synchronisation is needed; `backfill_cursor` is the sync steps' own JSON,
// returned unparsed.
struct SyncStateRow {
  std::optional<std::string> state;
  std::optional<std::string> backfill_cursor;
  std::optional<std::int64_t> last_synced_at;  // Unix seconds
  friend bool operator==(const SyncStateRow&, const SyncStateRow&) = default;
};

}  // namespace vantle::store
