// The ids of an account's stored calendars and calendar events, and pages
// of its stored mail, for the sync's full fetches, which delete what the
// server no longer lists; the mailboxes stored e-mails are in, for the
// mailboxes an e-mail leaves when the server moves or destroys it; and the
// e-mails of threads with their mailboxes, for the user's changes and the
// rights they need.
// Reader jobs on the given store; any thread or task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/store/store.hpp>

namespace vantle::store {

// Ascending byte order. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_calendar_ids(const Store& store, std::string_view account_id);
// Every stored event, also one without any stored occurrence (which the
// agenda read never returns). Ascending byte order. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_event_ids(const Store& store, std::string_view account_id);
// The mailboxes that hold any of the stored e-mails named (ids not stored
// add nothing), each once, in ascending byte order; any number of ids, in
// one reader job. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_mailboxes_of_emails(const Store& store, std::string_view account_id,
                                                                   std::vector<std::string> email_ids);

// What the local copy holds of the account's mail, for the full fetches,
// which compare it with what the server lists: every stored thread, and
// every stored e-mail, whatever mailbox it is in or was in (an e-mail whose
// mailbox went is as much the server's to confirm as any). A page of their
// ids in ascending byte order, after `after` (none: from the first), at
// most `limit` (at least 1); a page shorter than `limit` is the last. One
// reader job, one index range of the ids whatever the account holds.
// Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_thread_ids_page(const Store& store, std::string_view account_id,
                                                               std::optional<std::string> after, std::uint32_t limit);
Store::Result<std::vector<std::string>> stored_email_ids_page(const Store& store, std::string_view account_id,
                                                              std::optional<std::string> after, std::uint32_t limit);

// The stored e-mail id lists of the threads named, for the thread re-read,
// which writes only the threads whose list the server changed: in ascending
// id order, ids not stored giving nothing, a repeated one counting once; a
// list that does not read is empty. Any number of ids, in one reader job.
// Errors: Sqlite, Json, Closed.
Store::Result<std::vector<ServerThreadRow>> stored_thread_email_ids(const Store& store, std::string_view account_id,
                                                                    std::vector<std::string> thread_ids);

// Which of the e-mails named are stored: their ids in ascending byte
// order, ids not stored giving nothing, a repeated one counting once. For a
// changes pass, which fetches only the marks of e-mails already stored:
// each id is looked up in the key alone, the rows themselves are not read.
// Any number of ids, in one reader job. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_emails_among(const Store& store, std::string_view account_id,
                                                            std::vector<std::string> email_ids);

// What the periodic reconciliation compares of a stored e-mail with the
// server's copy: its set keywords and its mailboxes.
struct StoredEmailMarks {
  std::string id;
  std::vector<std::string> keywords;     // those set (true), ascending byte order
  std::vector<std::string> mailbox_ids;  // ascending byte order; empty when in none
  friend bool operator==(const StoredEmailMarks&, const StoredEmailMarks&) = default;
};
// The marks of the stored e-mails named, in ascending id order; ids not
// stored give nothing, a repeated one counts once. Any number of ids, in one
// reader job, each looked up by its key. A keywords text that does not read
// counts as none. Errors: Sqlite, Closed.
Store::Result<std::vector<StoredEmailMarks>> stored_email_marks(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> email_ids);

// One stored e-mail of a thread and the mailboxes holding it.
struct ThreadEmailLinks {
  std::string thread_id;
  std::string email_id;
  std::vector<std::string> mailbox_ids;  // ascending byte order; empty when in none
  friend bool operator==(const ThreadEmailLinks&, const ThreadEmailLinks&) = default;
};

// The stored e-mails of the threads named, thread by thread in the order
// given (a repeated id counts once, an unknown one gives nothing), each
// thread's e-mails in thread order (oldest first, ties by id). One reader
// job. Errors: Sqlite, Json, Closed.
Store::Result<std::vector<ThreadEmailLinks>> thread_email_links(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> thread_ids);
// The same for every thread that holds one of the e-mails named, the
// threads in the order their first e-mail is named.
Store::Result<std::vector<ThreadEmailLinks>> email_thread_links(const Store& store, std::string_view account_id,
                                                                std::vector<std::string> email_ids);

}  // namespace vantle::store
