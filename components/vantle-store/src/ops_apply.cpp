// Applying a local change to the local copy: keywords with the flags they
// derive, mailbox links, the mailbox counters and the thread aggregates.
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codecs.hpp"
#include "ops.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::ops {

namespace {

using sql::run;

constexpr std::string_view read_seen_sql = "SELECT is_seen FROM emails WHERE account_id = :account AND id = :id";

// The stored read flag of the e-mail; absent when it is not stored.
std::expected<std::optional<bool>, StoreError> stored_seen(Connection& tx, std::string_view account,
                                                           std::string_view email_id) {
  // Two levels of result: the outer one fails on a database error, the inner one is empty when no
  // row matches. Callers have to test both before they read the flag.
  auto st = tx.prepare(read_seen_sql);
  if (!st) return std::unexpected(st.error());
  auto seen = st->bind(":account", account).bind(":id", email_id).next_value<bool>();
  if (!seen) return std::unexpected(std::move(seen.error()));
  return *seen;
}

// The stored read flag and thread of the e-mail; absent when it is not stored.
std::expected<std::optional<std::pair<bool, std::string>>, StoreError> stored_seen_and_thread(
    Connection& tx, std::string_view account, std::string_view email_id) {
  auto st = tx.prepare("SELECT is_seen, thread_id FROM emails WHERE account_id = :account AND id = :id");
  if (!st) return std::unexpected(st.error());
  auto row = st->bind(":account", account).bind(":id", email_id).next<bool, std::string>();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto& [seen, thread] = **row;
  // The thread id is moved out of the local row, so the pair owns its string after the statement
  // is gone.
  return std::pair(seen, std::move(thread));
}

// A keyword stored as false counts the same as one that is absent: {"$seen": false} and {} both
// give an unread e-mail.
bool flag(const KeywordMap& keywords, const std::string& name) {
  auto it = keywords.find(name);
  return it != keywords.end() && it->second;
}

}  // namespace

// The deltas are applied inside the UPDATE, so no counter is read beforehand. The clamp makes a
// change irreversible at the floor: a total of 0 given -1 stays 0, and a later +1 makes it 1.
std::expected<void, StoreError> bump_mailbox_counts(Connection& tx, std::string_view account, std::string_view mailbox,
                                                    std::int64_t total, std::int64_t unread) {
  if (total == 0 && unread == 0) return {};
  return run(tx,
             "UPDATE mailboxes SET total_emails = MAX(0, total_emails + :total), "
             "unread_emails = MAX(0, unread_emails + :unread) WHERE account_id = :account AND id = :mailbox",
             [&](Statement& st) {
               st.bind(":account", account).bind(":mailbox", mailbox).bind(":total", total).bind(":unread", unread);
             });
}

// An e-mail without links and one that is not stored both give an empty set, so the functions
// below look up the e-mail's row first.
std::expected<MailboxSet, StoreError> email_mailbox_ids(Connection& c, std::string_view account,
                                                        std::string_view email_id) {
  auto st = c.prepare("SELECT mailbox_id FROM email_mailboxes WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account).bind(":id", email_id).all<std::string>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  MailboxSet ids;
  for (auto& [id] : *rows) ids.insert(std::move(id));
  return ids;
}

// The keyword text, the derived flag columns and the unread counters change together for each
// e-mail. Threads are only collected in the loop and recomputed once at the end, however many of
// their e-mails changed.
std::expected<void, StoreError> apply_keywords(Connection& tx, std::string_view account,
                                               std::span<const std::string> email_ids, std::span<const std::string> add,
                                               std::span<const std::string> remove) {
  writer::ThreadSet threads;
  for (const std::string& id : email_ids) {
    std::string thread, stored;
    bool was_seen = false;
    {
      // The block ends the reading statement before the UPDATE below runs on the same row.
      auto st = tx.prepare("SELECT thread_id, keywords, is_seen FROM emails WHERE account_id = :account AND id = :id");
      if (!st) return std::unexpected(st.error());
      auto row = st->bind(":account", account).bind(":id", id).next<std::string, std::string, bool>();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) continue;
      std::tie(thread, stored, was_seen) = std::move(**row);
    }

    KeywordMap keywords = decode_keywords(stored).value_or(KeywordMap{});
    // Removal comes first, so a keyword in both lists ends up set. The assignment also turns a
    // stored false into true, which a plain insert would leave as it was.
    for (const std::string& k : remove) keywords.erase(k);
    for (const std::string& k : add) keywords.insert_or_assign(k, true);
    const bool seen = flag(keywords, "$seen");
    auto text = encode_keywords(keywords);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = run(tx,
                       "UPDATE emails SET keywords = :kw, is_seen = :seen, is_flagged = :flagged, is_draft = :draft "
                       "WHERE account_id = :account AND id = :id",
                       [&](Statement& st) {
                         st.bind(":account", account)
                             .bind(":id", id)
                             .bind(":kw", *text)
                             .bind(":seen", seen)
                             .bind(":flagged", flag(keywords, "$flagged"))
                             .bind(":draft", flag(keywords, "$draft"));
                       });
    if (!written) return written;

    // The comparison is with the stored column, so only a real change of the read state moves
    // counters. Marking an unread e-mail in two mailboxes as read gives each of them -1 unread;
    // totals stay. An id listed twice finds the new flag on its second pass and moves nothing.
    if (seen != was_seen) {
      auto mailboxes = email_mailbox_ids(tx, account, id);
      if (!mailboxes) return std::unexpected(std::move(mailboxes.error()));
      for (const std::string& m : *mailboxes) {
        if (auto r = bump_mailbox_counts(tx, account, m, 0, seen ? -1 : 1); !r) return r;
      }
    }
    threads.insert(std::move(thread));
  }
  return writer::recompute_thread(tx, account, threads, true);
}

std::expected<void, StoreError> apply_move(Connection& tx, std::string_view account,
                                           std::span<const std::string> email_ids, std::string_view from,
                                           std::string_view to) {
  // Needed for more than speed: with one mailbox on both sides, the loop below would drop the link
  // as `from` and not add it back, because the e-mail already counts as being in `to`.
  if (from == to) return {};
  writer::ThreadSet moved;
  for (const std::string& id : email_ids) {
    auto stored = stored_seen_and_thread(tx, account, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    const bool seen = (*stored)->first;
    auto current = email_mailbox_ids(tx, account, id);
    if (!current) return std::unexpected(std::move(current.error()));
    const bool in_from = current->contains(from);
    const bool in_to = current->contains(to);
    // This also covers an id listed twice, whose second pass finds the move already made.
    if (in_to && !in_from) continue;

    std::vector<std::string> next;
    next.reserve(current->size() + 1);
    // Links to other mailboxes survive the move: {a, b} moved from a to c becomes {b, c}. An
    // e-mail that is not in `from` just gains `to`.
    for (const std::string& m : *current) {
      if (m != from) next.push_back(m);
    }
    if (!in_to) next.emplace_back(to);
    if (auto r = writer::set_email_mailboxes(tx, account, id, next); !r) return r;
    moved.insert(std::move((*stored)->second));

    // Each side is counted only if its link really changes. An unread e-mail in `from` alone gives
    // -1/-1 there and +1/+1 in `to` (total/unread); one already in both lowers `from` and leaves
    // `to` untouched.
    const std::int64_t unread = seen ? 0 : 1;
    if (in_from) {
      if (auto r = bump_mailbox_counts(tx, account, from, -1, -unread); !r) return r;
    }
    if (!in_to) {
      if (auto r = bump_mailbox_counts(tx, account, to, 1, unread); !r) return r;
    }
  }
  // The aggregates stay as they were; the recompute lists the threads in
  // the mailboxes they now have e-mails in.
  return writer::recompute_thread(tx, account, moved, true);
}

// The final set of mailboxes is worked out first, and the counters follow from its difference to
// the current set, not from the two lists. Naming a mailbox the e-mail is already in, or is not
// in, therefore costs nothing.
std::expected<void, StoreError> apply_mailboxes(Connection& tx, std::string_view account,
                                                std::span<const std::string> email_ids,
                                                std::span<const std::string> add, std::span<const std::string> remove) {
  writer::ThreadSet changed;
  for (const std::string& id : email_ids) {
    auto stored = stored_seen_and_thread(tx, account, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    const std::int64_t unread = (*stored)->first ? 0 : 1;
    auto current = email_mailbox_ids(tx, account, id);
    if (!current) return std::unexpected(std::move(current.error()));
    MailboxSet next = *current;
    // A mailbox in both lists ends up linked, as the additions come last.
    for (const std::string& m : remove) next.erase(m);
    for (const std::string& m : add) next.insert(m);
    if (next == *current) continue;
    if (auto r = writer::set_email_mailboxes(tx, account, id, std::vector<std::string>(next.begin(), next.end())); !r)
      return r;
    changed.insert(std::move((*stored)->second));
    // With {a, b} stored, a removed and b and c added, the new set is {b, c}: a loses one, c gains
    // one, and b is in both sets and keeps its counts.
    for (const std::string& m : *current)
      if (!next.contains(m))
        if (auto r = bump_mailbox_counts(tx, account, m, -1, -unread); !r) return r;
    for (const std::string& m : next)
      if (!current->contains(m))
        if (auto r = bump_mailbox_counts(tx, account, m, 1, unread); !r) return r;
  }
  return writer::recompute_thread(tx, account, changed, true);
}

std::expected<void, StoreError> apply_destroy(Connection& tx, std::string_view account,
                                              std::span<const std::string> email_ids) {
  // An id listed twice is one e-mail, and its counters go down once.
  std::vector<std::string> ids;
  ids.reserve(email_ids.size());
  {
    // The views point into the caller's strings, which outlive this block. The first occurrence of
    // an id is kept, in the order given.
    std::unordered_set<std::string_view> seen_ids;
    for (const std::string& id : email_ids) {
      if (seen_ids.insert(id).second) ids.push_back(id);
    }
  }
  // The counters go down while the links that say which mailboxes held the
  // e-mails still exist.
  for (const std::string& id : ids) {
    // The rows stay until the deletion after the loop, so this check would not stop a repeated id
    // from being counted again; the list without repeats does.
    auto seen = stored_seen(tx, account, id);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (!*seen) continue;
    auto mailboxes = email_mailbox_ids(tx, account, id);
    if (!mailboxes) return std::unexpected(std::move(mailboxes.error()));
    for (const std::string& m : *mailboxes) {
      if (auto r = bump_mailbox_counts(tx, account, m, -1, **seen ? 0 : -1); !r) return r;
    }
  }
  // The threads to recompute come from the deletion itself, since the rows that named them no
  // longer exist afterwards.
  auto touched = writer::delete_email(tx, account, ids);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return writer::recompute_thread(tx, account, *touched, true);
}

// Two steps, keywords then mailboxes, each recomputing the threads it touched. If the second
// fails, the first has already been written, and the caller's rollback has to undo it.
std::expected<void, StoreError> apply_spam(Connection& tx, std::string_view account,
                                           std::span<const std::string> email_ids, std::string_view from,
                                           std::string_view junk, bool spam) {
  static const std::array<std::string, 1> junk_keyword = {"$junk"};
  static const std::array<std::string, 1> not_junk_keyword = {"$notjunk"};
  // Both arrays have the same type, so the references bind to the static arrays without a copy.
  const auto& add = spam ? junk_keyword : not_junk_keyword;
  const auto& remove = spam ? not_junk_keyword : junk_keyword;
  if (auto r = apply_keywords(tx, account, email_ids, add, remove); !r) return r;
  // For not spam, `from` is the destination. An e-mail that is not in `junk` but already in `from`
  // keeps its links and only has its keywords changed.
  return spam ? apply_move(tx, account, email_ids, from, junk) : apply_move(tx, account, email_ids, junk, from);
}

}  // namespace vantle::store::ops
