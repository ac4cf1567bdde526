// The argument records of the commands and the reader of one invoke payload.
// A payload is parsed once into a value tree (last duplicate key wins, keys
// in byte order); each argument is then taken out under its key and read by
// its type or its record's field table. Every failure reads
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/core/core.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

#include "commands/command_table.hpp"

namespace vantle::desktop {

// `ThreadQuery` (key "q" of query_threads) is the core's own record.
using core::ThreadQuery;

// Key "q" of search.
struct SearchQuery {
  std::string query;
  std::optional<std::string> account_id;  // none: every account
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

constexpr auto json_record(std::type_identity<SearchQuery>) {
  using Q = SearchQuery;
  using json::field;
  using json::required_in_array;
  return json::record("SearchQuery", field("query", &Q::query),
                      field("accountId", &Q::account_id, json::optional, required_in_array),
                      field("cursor", &Q::cursor, json::optional, required_in_array), field("limit", &Q::limit));
}

// Key "p" of set_keywords.
struct SetKeywordsArgs {
  std::string account_id;
  std::vector<std::string> email_ids;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  friend bool operator==(const SetKeywordsArgs&, const SetKeywordsArgs&) = default;
};

constexpr auto json_record(std::type_identity<SetKeywordsArgs>) {
  using A = SetKeywordsArgs;
  using json::field;
  return json::record("SetKeywordsArgs", field("accountId", &A::account_id), field("emailIds", &A::email_ids),
                      field("add", &A::add), field("remove", &A::remove));
}

// Key "p" of move_threads.
// `fromMailboxId`: the mailbox the threads are shown in, whose messages
// the move takes; absent (a search result) for every mailbox but Sent,
// Drafts, Trash and Junk.
struct MoveThreadsArgs {
  std::string account_id;
  std::vector<std::string> thread_ids;
  std::string to_mailbox_id;
  std::optional<std::string> from_mailbox_id;
  friend bool operator==(const MoveThreadsArgs&, const MoveThreadsArgs&) = default;
};

constexpr auto json_record(std::type_identity<MoveThreadsArgs>) {
  using A = MoveThreadsArgs;
  using json::field;
  return json::record("MoveThreadsArgs", field("accountId", &A::account_id), field("threadIds", &A::thread_ids),
                      field("toMailboxId", &A::to_mailbox_id), field("fromMailboxId", &A::from_mailbox_id));
}

// Key "p" of delete_threads; `fromMailboxId` as for a move.
struct DeleteThreadsArgs {
  std::string account_id;
  std::vector<std::string> thread_ids;
  std::optional<std::string> from_mailbox_id;
  friend bool operator==(const DeleteThreadsArgs&, const DeleteThreadsArgs&) = default;
};

constexpr auto json_record(std::type_identity<DeleteThreadsArgs>) {
  using A = DeleteThreadsArgs;
  using json::field;
  return json::record("DeleteThreadsArgs", field("accountId", &A::account_id), field("threadIds", &A::thread_ids),
                      field("fromMailboxId", &A::from_mailbox_id));
}

// Key "p" of restore_mailboxes: the undo a move or delete answered with.
struct RestoreMailboxesArgs {
  std::string account_id;
  std::vector<core::PriorMailboxes> emails;
  friend bool operator==(const RestoreMailboxesArgs&, const RestoreMailboxesArgs&) = default;
};

constexpr auto json_record(std::type_identity<RestoreMailboxesArgs>) {
  using A = RestoreMailboxesArgs;
  using json::field;
  return json::record("RestoreMailboxesArgs", field("accountId", &A::account_id), field("emails", &A::emails));
}

// Key "p" of set_spam. `fromMailboxId` is required also when filing as spam.
struct SetSpamArgs {
  std::string account_id;
  std::vector<std::string> thread_ids;
  bool spam = false;
  std::string from_mailbox_id;
  friend bool operator==(const SetSpamArgs&, const SetSpamArgs&) = default;
};

constexpr auto json_record(std::type_identity<SetSpamArgs>) {
  using A = SetSpamArgs;
  using json::field;
  return json::record("SetSpamArgs", field("accountId", &A::account_id), field("threadIds", &A::thread_ids),
                      field("spam", &A::spam), field("fromMailboxId", &A::from_mailbox_id));
}

// Key "q" of list_contacts (itself optional).
struct ContactsQuery {
  std::optional<std::string> query;
  friend bool operator==(const ContactsQuery&, const ContactsQuery&) = default;
};

constexpr auto json_record(std::type_identity<ContactsQuery>) {
  return json::record("ContactsQuery",
                      json::field("query", &ContactsQuery::query, json::optional, json::required_in_array));
}

// Key "q" of list_events: Unix seconds.
struct EventsQuery {
  std::int64_t start_utc = 0;
  std::int64_t end_utc = 0;
  friend bool operator==(const EventsQuery&, const EventsQuery&) = default;
};

constexpr auto json_record(std::type_identity<EventsQuery>) {
  using Q = EventsQuery;
  return json::record("EventsQuery", json::field("startUtc", &Q::start_utc), json::field("endUtc", &Q::end_utc));
}

// Key "args" of the sign-in commands. Their error texts never quote the
// strings (passwords, one-time codes, tokens).
struct LoginPasswordArgs {
  std::string host;
  std::string email;
  std::string password;
};

constexpr auto json_record(std::type_identity<LoginPasswordArgs>) {
  using A = LoginPasswordArgs;
  using json::field;
  return json::record("LoginPasswordArgs", field("host", &A::host), field("email", &A::email),
                      field("password", &A::password))
      .hide_strings();
}

struct ResendMfaCodeArgs {
  std::string host;
  std::string mfa_token;
};

constexpr auto json_record(std::type_identity<ResendMfaCodeArgs>) {
  using A = ResendMfaCodeArgs;
  return json::record("ResendMfaCodeArgs", json::field("host", &A::host), json::field("mfaToken", &A::mfa_token))
      .hide_strings();
}

struct VerifyMfaCodeArgs {
  std::string host;
  std::string mfa_token;
  std::string code;
};

constexpr auto json_record(std::type_identity<VerifyMfaCodeArgs>) {
  using A = VerifyMfaCodeArgs;
  using json::field;
  return json::record("VerifyMfaCodeArgs", field("host", &A::host), field("mfaToken", &A::mfa_token),
                      field("code", &A::code))
      .hide_strings();
}

struct LoginOidcArgs {
  std::string host;
  std::string provider;
  friend bool operator==(const LoginOidcArgs&, const LoginOidcArgs&) = default;
};

constexpr auto json_record(std::type_identity<LoginOidcArgs>) {
  using A = LoginOidcArgs;
  return json::record("LoginOidcArgs", json::field("host", &A::host), json::field("provider", &A::provider));
}

// The arguments of one invocation. Each key is taken at most once.
class Arguments {
 public:
  // REQUIRES: `command` outlives the reader (the table's names do).
  Arguments(std::string_view command, const CommandArgs& args);
  // The arguments of a call, named after its command.
  explicit Arguments(const CommandCall& call) : Arguments(call.name, call.args) {}

  // A required argument of type T: a string, an integer type, a list, a
  // record, or json::Value (any JSON value, null included).
  template <class T>
  std::expected<T, std::string> required(std::string_view key) {
    json::Value* v = member(key);
    if (!v) return std::unexpected(missing(key));
    return read<T>(key, std::move(*v));
  }

  // An optional argument: an absent member and null both give none.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) {
    if (bytes_) return std::unexpected(bytes_payload(key));
    json::Value* v = member(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read<T>(key, std::move(*v));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  template <class T>
  std::expected<T, std::string> read(std::string_view key, json::Value v) {
    auto r = json::deserialize_record_from_value<T>(std::move(v));
    if (!r) return std::unexpected(invalid(key, reason(r.error().message())));
    return std::move(*r);
  }

  // The reader's text as the commands show it: null is a "unit value".
  static std::string reason(std::string message);

  json::Value* member(std::string_view key);
  std::string missing(std::string_view key) const;
  std::string bytes_payload(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  bool bytes_ = false;
  json::Value payload_;  // null when the payload is no JSON object
};

}  // namespace vantle::desktop
