// The Store's read methods: each copies its arguments into one reader job
// that runs a reader function.
#include <vantle/store/store.hpp>

#include "reader.hpp"

namespace vantle::store {

namespace {
// Copies the viewed text so that a job does not depend on the caller's buffer. An absent value
// stays absent and does not become an empty string, which the readers treat differently for an
// account: absent means all accounts.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
}  // namespace

auto Store::list_accounts() const -> Result<std::vector<Account>> {
  return read([](Connection& c) { return reader::list_accounts(c); });
}

auto Store::list_mailboxes(std::string_view account_id) const -> Result<std::vector<jmap::Mailbox>> {
  // The explicit std::string matters: capturing the parameter as it is would copy only the view,
  // not the text it points to.
  return read([account = std::string(account_id)](Connection& c) { return reader::list_mailboxes(c, account); });
}

auto Store::query_threads(std::string_view account_id, std::string_view mailbox_id,
                          std::optional<std::string_view> cursor, std::uint32_t limit) const
    -> Result<Page<ThreadSummary>> {
  // The cursor travels as plain text and is not checked here, so a malformed one does not stop the
  // job from being made.
  return read([account = std::string(account_id), mailbox = std::string(mailbox_id), cursor = owned(cursor),
               limit](Connection& c) { return reader::query_threads(c, account, mailbox, cursor, limit); });
}

auto Store::list_messages(std::string_view account_id, std::string_view mailbox_id,
                          std::optional<std::string_view> cursor, std::uint32_t limit, bool unread_only) const
    -> Result<Page<MessageEnvelope>> {
  return read(
      [account = std::string(account_id), mailbox = std::string(mailbox_id), cursor = owned(cursor), limit,
       unread_only](Connection& c) { return reader::list_messages(c, account, mailbox, cursor, limit, unread_only); });
}

auto Store::get_thread(std::string_view account_id, std::string_view thread_id) const
    -> Result<std::optional<ThreadDetail>> {
  // The optional sits inside the Result, so an absent thread can be told apart from a read that
  // failed.
  return read([account = std::string(account_id), thread = std::string(thread_id)](Connection& c) {
    return reader::get_thread(c, account, thread);
  });
}

auto Store::get_message(std::string_view account_id, std::string_view email_id) const
    -> Result<std::optional<MessageEnvelope>> {
  return read([account = std::string(account_id), email = std::string(email_id)](Connection& c) {
    return reader::get_message(c, account, email);
  });
}

auto Store::get_body(std::string_view account_id, std::string_view email_id) const
    -> Result<std::optional<MessageBody>> {
  return read([account = std::string(account_id), email = std::string(email_id)](Connection& c) {
    return reader::get_body(c, account, email);
  });
}

auto Store::search(ParsedQuery query, std::optional<std::string_view> account_id,
                   std::optional<std::string_view> cursor, std::uint32_t limit) const -> Result<Page<ThreadSummary>> {
  // Soon after the open the file is likely out of the operating system's
  // cache, and the read-ahead waits while the search runs: the search asks
  // for its look-ups' pages side by side.
  reader::SearchTuning tuning;
  // Asked on the calling thread before the job is made, and captured by value, so the job keeps
  // the answer from the time of the call. It changes only which pages are requested ahead, not
  // which threads are found.
  tuning.advise_lookups = warming();
  return read(
      [query = std::move(query), account = owned(account_id), cursor = owned(cursor), limit, tuning](Connection& c) {
        // With the automatic plan the reader picks the way to search from the query and the index.
        // A cursor that does not decode gives the first page, and an absent account searches them
        // all.
        return reader::search(c, query, account, cursor, limit, reader::SearchPlan::automatic, tuning);
      });
}

auto Store::list_contacts(std::optional<std::string_view> account_id, std::optional<std::string_view> needle) const
    -> Result<std::vector<Contact>> {
  // The job owns both strings, and the views made for the reader's parameters point into those
  // copies, so they stay valid for the whole call. An absent needle means no filter.
  return read([account = owned(account_id), needle = owned(needle)](Connection& c) {
    return reader::list_contacts(c, account, needle);
  });
}

auto Store::autocomplete_recipients(std::string_view prefix, std::uint32_t limit) const
    -> Result<std::vector<AutocompleteHit>> {
  // A limit of 0 or a prefix that normalizes to nothing still goes through a job; the reader then
  // answers with an empty list without running a statement.
  return read([prefix = std::string(prefix), limit](Connection& c) { return reader::autocomplete(c, prefix, limit); });
}

auto Store::list_events(std::vector<std::string> account_ids, std::int64_t start, std::int64_t end) const
    -> Result<std::vector<CalendarEvent>> {
  // The vector is taken by value and moved into the job, so its strings are not copied again. The
  // reader sees it as a span, which is valid because the job holds the vector until the reader has
  // returned.
  return read([accounts = std::move(account_ids), start, end](Connection& c) {
    return reader::list_events(c, accounts, start, end);
  });
}

auto Store::sync_state(std::string_view account_id, ObjectType type) const -> Result<std::optional<SyncStateRow>> {
  // The account is copied as text, while the type is a plain value that needs no such care.
  return read(
      [account = std::string(account_id), type](Connection& c) { return reader::sync_state(c, account, type); });
}

}  // namespace vantle::store
