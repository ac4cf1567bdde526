// The argument records of the method calls the client sends (get, changes,
// query, set), their filters, comparators and result references, the Email
// objects of a set call, and the escaped paths of patch objects.
// Written only, by way of a value tree (keys in byte order). Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

using Ids = std::optional<std::vector<std::string>>;

// Takes a value from the result of an earlier call of the same request.
struct ResultReference {
  std::string result_of;
  std::string name;
  std::string path;
};

constexpr auto json_record(std::type_identity<ResultReference>) {
  using R = ResultReference;
  return json::record("ResultReference", json::field("resultOf", &R::result_of), json::field("name", &R::name),
                      json::field("path", &R::path));
}

// Mailbox/get, Thread/get, Calendar/get, CalendarEvent/get, ContactCard/get,
// AddressBook/get. A caller sets at most one of `ids` and `ids_ref`.
struct GetArgs {
  std::string account_id;
  Ids ids;
  std::optional<ResultReference> ids_ref;
  Ids properties;
};

constexpr auto json_record(std::type_identity<GetArgs>) {
  using G = GetArgs;
  return json::record("GetArgs", json::field("accountId", &G::account_id), json::field("ids", &G::ids),
                      json::field("#ids", &G::ids_ref), json::field("properties", &G::properties));
}

struct EmailGetArgs {
  std::string account_id;
  Ids ids;
  std::optional<ResultReference> ids_ref;
  Ids properties;
  Ids body_properties;
  std::optional<bool> fetch_text_body_values;
  std::optional<bool> fetch_html_body_values;
  std::optional<bool> fetch_all_body_values;
  std::optional<std::uint64_t> max_body_value_bytes;
};

constexpr auto json_record(std::type_identity<EmailGetArgs>) {
  using E = EmailGetArgs;
  using json::field;
  return json::record(
      "EmailGetArgs", field("accountId", &E::account_id), field("ids", &E::ids), field("#ids", &E::ids_ref),
      field("properties", &E::properties), field("bodyProperties", &E::body_properties),
      field("fetchTextBodyValues", &E::fetch_text_body_values),
      field("fetchHTMLBodyValues", &E::fetch_html_body_values), field("fetchAllBodyValues", &E::fetch_all_body_values),
      field("maxBodyValueBytes", &E::max_body_value_bytes));
}

struct ChangesArgs {
  std::string account_id;
  std::string since_state;
  std::optional<std::uint32_t> max_changes;
};

constexpr auto json_record(std::type_identity<ChangesArgs>) {
  using C = ChangesArgs;
  return json::record("ChangesArgs", json::field("accountId", &C::account_id),
                      json::field("sinceState", &C::since_state), json::field("maxChanges", &C::max_changes));
}

struct Comparator {
  std::string property;
  bool is_ascending = true;
  std::optional<std::string> collation;
};

constexpr auto json_record(std::type_identity<Comparator>) {
  return json::record("Comparator", json::field("property", &Comparator::property),
                      json::field("isAscending", &Comparator::is_ascending),
                      json::field("collation", &Comparator::collation));
}

// One condition of Email/query (never an operator).
struct EmailFilter {
  std::optional<std::string> in_mailbox;
  Ids in_mailbox_other_than;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> has_keyword;
  std::optional<std::string> not_keyword;
  std::optional<bool> has_attachment;
  std::optional<std::string> text;
  std::optional<std::string> subject;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

constexpr auto json_record(std::type_identity<EmailFilter>) {
  using F = EmailFilter;
  using json::field;
  return json::record(
      "EmailFilter", field("inMailbox", &F::in_mailbox), field("inMailboxOtherThan", &F::in_mailbox_other_than),
      field("before", &F::before), field("after", &F::after), field("hasKeyword", &F::has_keyword),
      field("notKeyword", &F::not_keyword), field("hasAttachment", &F::has_attachment), field("text", &F::text),
      field("subject", &F::subject), field("from", &F::from), field("to", &F::to));
}

struct CalendarEventFilter {
  std::optional<std::string> after;
  std::optional<std::string> before;
  Ids in_calendars;
};

constexpr auto json_record(std::type_identity<CalendarEventFilter>) {
  using F = CalendarEventFilter;
  return json::record("CalendarEventFilter", json::field("after", &F::after), json::field("before", &F::before),
                      json::field("inCalendars", &F::in_calendars));
}

struct ContactCardFilter {
  std::optional<std::string> in_address_book;
  std::optional<std::string> text;
};

constexpr auto json_record(std::type_identity<ContactCardFilter>) {
  using F = ContactCardFilter;
  return json::record("ContactCardFilter", json::field("inAddressBook", &F::in_address_book),
                      json::field("text", &F::text));
}

struct EmailQueryArgs {
  std::string account_id;
  std::optional<EmailFilter> filter;
  std::optional<std::vector<Comparator>> sort;
  std::optional<std::int64_t> position;
  std::optional<std::string> anchor;
  std::optional<std::int64_t> anchor_offset;
  std::optional<std::uint64_t> limit;
  std::optional<bool> calculate_total;
  std::optional<bool> collapse_threads;
};

constexpr auto json_record(std::type_identity<EmailQueryArgs>) {
  using Q = EmailQueryArgs;
  using json::field;
  return json::record("EmailQueryArgs", field("accountId", &Q::account_id), field("filter", &Q::filter),
                      field("sort", &Q::sort), field("position", &Q::position), field("anchor", &Q::anchor),
                      field("anchorOffset", &Q::anchor_offset), field("limit", &Q::limit),
                      field("calculateTotal", &Q::calculate_total), field("collapseThreads", &Q::collapse_threads));
}

// Mailbox/query's filter (RFC 8621 section 2.3); the sync lists every
// mailbox and sets none of it.
struct MailboxFilter {
  std::optional<std::string> role;
};

constexpr auto json_record(std::type_identity<MailboxFilter>) {
  return json::record("MailboxFilter", json::field("role", &MailboxFilter::role));
}

// Mailbox/query, CalendarEvent/query and ContactCard/query differ only in
// their filter.
template <class Filter>
struct FilteredQueryArgs {
  std::string account_id;
  std::optional<Filter> filter;
  std::optional<std::vector<Comparator>> sort;
  std::optional<std::int64_t> position;
  std::optional<std::uint64_t> limit;
  std::optional<bool> calculate_total;
  // Paging by the last id seen (last, so that existing initialisers keep
  // their meaning): the window starts `anchor_offset` after `anchor`.
  std::optional<std::string> anchor;
  std::optional<std::int64_t> anchor_offset;
};
using MailboxQueryArgs = FilteredQueryArgs<MailboxFilter>;
using CalendarEventQueryArgs = FilteredQueryArgs<CalendarEventFilter>;
using ContactCardQueryArgs = FilteredQueryArgs<ContactCardFilter>;

template <class Filter>
constexpr auto json_record(std::type_identity<FilteredQueryArgs<Filter>>) {
  using Q = FilteredQueryArgs<Filter>;
  using json::field;
  return json::record("QueryArgs", field("accountId", &Q::account_id), field("filter", &Q::filter),
                      field("sort", &Q::sort), field("position", &Q::position), field("anchor", &Q::anchor),
                      field("anchorOffset", &Q::anchor_offset), field("limit", &Q::limit),
                      field("calculateTotal", &Q::calculate_total));
}

struct EmailBodyPartCreate {
  std::optional<std::string> part_id;
  std::optional<std::string> blob_id;
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> disposition;
};

constexpr auto json_record(std::type_identity<EmailBodyPartCreate>) {
  using P = EmailBodyPartCreate;
  return json::record("EmailBodyPartCreate", json::field("partId", &P::part_id), json::field("blobId", &P::blob_id),
                      json::field("type", &P::type), json::field("name", &P::name),
                      json::field("disposition", &P::disposition));
}

struct EmailBodyValueCreate {
  std::string value;
};

constexpr auto json_record(std::type_identity<EmailBodyValueCreate>) {
  return json::record("EmailBodyValueCreate", json::field("value", &EmailBodyValueCreate::value));
}

// An Email to create. Address lists are written when present, even empty.
struct EmailCreate {
  std::map<std::string, bool> mailbox_ids;
  std::map<std::string, bool> keywords;
  std::optional<std::vector<EmailAddress>> from;
  std::optional<std::vector<EmailAddress>> to;
  std::optional<std::vector<EmailAddress>> cc;
  std::optional<std::vector<EmailAddress>> bcc;
  std::optional<std::string> subject;
  std::map<std::string, EmailBodyValueCreate> body_values;
  std::vector<EmailBodyPartCreate> text_body;
  std::vector<EmailBodyPartCreate> attachments;
};

constexpr auto json_record(std::type_identity<EmailCreate>) {
  using E = EmailCreate;
  using json::field;
  using json::when_not_empty;
  return json::record(
      "EmailCreate", field("mailboxIds", &E::mailbox_ids), field("keywords", &E::keywords, when_not_empty),
      field("from", &E::from), field("to", &E::to), field("cc", &E::cc), field("bcc", &E::bcc),
      field("subject", &E::subject), field("bodyValues", &E::body_values, when_not_empty),
      field("textBody", &E::text_body, when_not_empty), field("attachments", &E::attachments, when_not_empty));
}

// A patch object: property path (see the *_patch_path helpers) to the new
// value; null removes.
using PatchObject = std::map<std::string, json::Value>;

// Email/set. With nothing to create, update or destroy only accountId (and
// ifInState) is written.
struct SetArgs {
  std::string account_id;
  std::optional<std::string> if_in_state;
  std::map<std::string, EmailCreate> create;
  std::map<std::string, PatchObject> update;
  std::vector<std::string> destroy;
};

constexpr auto json_record(std::type_identity<SetArgs>) {
  using S = SetArgs;
  using json::field;
  using json::when_not_empty;
  return json::record("SetArgs", field("accountId", &S::account_id), field("ifInState", &S::if_in_state),
                      field("create", &S::create, when_not_empty), field("update", &S::update, when_not_empty),
                      field("destroy", &S::destroy, when_not_empty));
}

// Patch paths with the keyword or mailbox id escaped as a JSON Pointer
// token, so that a "/" or "~" in a name from a user or an agent cannot
// address another property: "keywords/a~1b~0c" for the keyword "a/b~c".
std::string keyword_patch_path(std::string_view keyword);
std::string mailbox_patch_path(std::string_view mailbox_id);

}  // namespace vantle::jmap
