// E-mail envelopes, bodies, mailbox links, attachments and mailboxes, with
// the full-text index kept in step.
#include <algorithm>
#include <set>
#include <unordered_map>

#include <vantle/base/log.hpp>

#include "codecs.hpp"
#include "fts.hpp"
#include "log.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::writer {

namespace {

// The envelope upsert, many rows to a statement.
constexpr std::string_view upsert_email_head =
    "INSERT INTO emails (account_id, id, thread_id, blob_id, message_id, in_reply_to, subject, preview, from_json, "
    "to_json, cc_json, sent_at, received_at, size, has_attachment, keywords, is_seen, is_flagged, is_draft) VALUES";
// The number of columns named in the head, and of the values bind_envelope binds for a row. A
// column added to the table's write has to be added in the head, here, in the tail and in
// bind_envelope together.
constexpr int upsert_email_width = 19;
// A conflict updates the stored row in place, so it keeps its rowid. `body_state` is named neither
// here nor in the head: a stored e-mail keeps its value, and a new one gets the column's default.
constexpr std::string_view upsert_email_tail =
    "ON CONFLICT(account_id, id) DO UPDATE SET thread_id = excluded.thread_id, blob_id = excluded.blob_id, "
    "message_id = excluded.message_id, in_reply_to = excluded.in_reply_to, subject = excluded.subject, "
    "preview = excluded.preview, from_json = excluded.from_json, to_json = excluded.to_json, "
    "cc_json = excluded.cc_json, sent_at = excluded.sent_at, received_at = excluded.received_at, "
    "size = excluded.size, has_attachment = excluded.has_attachment, keywords = excluded.keywords, "
    "is_seen = excluded.is_seen, is_flagged = excluded.is_flagged, is_draft = excluded.is_draft";

// A key that is absent and a key that is false both give 0.
bool keyword(const std::map<std::string, bool>& keywords, std::string_view name) {
  // The map's default comparison takes a std::string, so the name is copied into one for the
  // look-up.
  auto it = keywords.find(std::string(name));
  return it != keywords.end() && it->second;
}

// Replaces the e-mail's mailbox links, each carrying `received_at` so that a
// mailbox lists by date from the links alone.
std::expected<void, StoreError> write_links(Connection& tx, std::string_view account, std::string_view email_id,
                                            std::int64_t received_at, std::span<const std::string> mailbox_ids) {
  // All old links go first, so the inserts below need no conflict clause. With an empty
  // `mailbox_ids` this is the whole effect: the e-mail is left in no mailbox.
  if (auto r = sql::run_for_id(tx, {"DELETE FROM email_mailboxes WHERE account_id = :account AND email_id = :id"},
                               account, email_id);
      !r) {
    return r;
  }
  // The first mention of a mailbox is kept and later ones are logged, since the INSERT below would
  // otherwise write the same link twice.
  const auto kept = sql::first_of_each(
      mailbox_ids, [](const std::string& m) { return std::string_view(m); },
      [&](const std::string& m) {
        log.debug("repeated mailbox id skipped", {{"account", account}, {"email", email_id}, {"mailbox", m}});
      });
  for (const std::string* mailbox : kept) {
    auto r = sql::run(tx,
                      "INSERT INTO email_mailboxes (account_id, email_id, mailbox_id, received_at) "
                      "VALUES (:account, :id, :mailbox, :received_at)",
                      [&](Statement& st) {
                        st.bind(":account", account)
                            .bind(":id", email_id)
                            .bind(":mailbox", *mailbox)
                            .bind(":received_at", received_at);
                      });
    if (!r) return r;
  }
  return {};
}

// The column texts of an envelope, encoded once: the row is written with
// them and its index text is built from them.
struct EnvelopeTexts {
  std::string from_json;
  std::string to_json;
  std::string cc_json;
  // The encoded map, as the `keywords` column holds it. The three flag columns are taken from the
  // row's map, not from this text.
  std::string keywords;
};

// The first list that cannot be encoded ends the call with its error, so a caller gets all four
// texts or none. upsert_chunk calls this for its whole chunk before it writes anything.
std::expected<EnvelopeTexts, StoreError> encode_envelope(const EmailRow& row) {
  auto from = encode_address_list(row.from);
  if (!from) return std::unexpected(from.error());
  auto to = encode_address_list(row.to);
  if (!to) return std::unexpected(to.error());
  auto cc = encode_address_list(row.cc);
  if (!cc) return std::unexpected(cc.error());
  auto keywords = encode_keywords(row.keywords);
  if (!keywords) return std::unexpected(keywords.error());
  return EnvelopeTexts{std::move(*from), std::move(*to), std::move(*cc), std::move(*keywords)};
}

// One e-mail of a chunk being written: its row, the text its entry holds
// now and its column texts.
struct Upsert {
  // Points into the rows given to upsert_email, which outlive the chunk.
  const EmailRow* row;
  // Empty for an e-mail that was not stored, which has no entry to take out of the index.
  std::optional<FtsText> old;
  EnvelopeTexts texts;
};

// Binds one row's values at consecutive positions from `at`, in the order of the columns in
// upsert_email_head. With `at` = 20, for example, the account goes to 20, the keywords to 35 and
// the draft flag to 38. A value out of order would land in its neighbour's column without an
// error, as SQLite accepts most types in most columns.
void bind_envelope(Statement& st, int at, std::string_view account, const Upsert& u) {
  const EmailRow& row = *u.row;
  st.bind(at, account)
      .bind(at + 1, row.id)
      .bind(at + 2, row.thread_id)
      .bind(at + 3, row.blob_id)
      .bind(at + 4, row.message_id)
      .bind(at + 5, row.in_reply_to)
      .bind(at + 6, row.subject)
      .bind(at + 7, row.preview)
      .bind(at + 8, u.texts.from_json)
      .bind(at + 9, u.texts.to_json)
      .bind(at + 10, u.texts.cc_json)
      .bind(at + 11, row.sent_at)
      .bind(at + 12, row.received_at)
      .bind(at + 13, clamp_to_int64(row.size))
      .bind(at + 14, row.has_attachment)
      .bind(at + 15, u.texts.keywords)
      .bind(at + 16, keyword(row.keywords, "$seen"))
      .bind(at + 17, keyword(row.keywords, "$flagged"))
      .bind(at + 18, keyword(row.keywords, "$draft"));
}

// A chunk of e-mails of distinct ids: read together, written together, a
// few statements for the chunk instead of several for each e-mail.
std::expected<void, StoreError> upsert_chunk(Connection& tx, std::string_view account,
                                             std::span<const EmailRow* const> rows, ThreadSet& touched,
                                             IndexBatch& index) {
  // Pointers to the rows' own ids, in the rows' order. The same list serves to read the stored
  // texts and to clear the links and attachments.
  std::vector<const std::string*> ids;
  ids.reserve(rows.size());
  for (const EmailRow* row : rows) ids.push_back(&row->id);
  // Read before anything changes: an entry can only be removed with the
  // values it was built from.
  auto stored = stored_texts(tx, account, ids);
  if (!stored) return std::unexpected(stored.error());
  std::vector<Upsert> chunk;
  chunk.reserve(rows.size());
  // `stored` is parallel to `rows`: slot i belongs to rows[i] and is empty when that e-mail is not
  // stored yet.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Upsert u{rows[i], std::nullopt, {}};
    if (auto& s = (*stored)[i]) {
      // The new thread was already added by upsert_email. When the e-mail changes thread, the old
      // one must be recomputed too, or it would go on counting an e-mail that has left it.
      if (s->thread_id != rows[i]->thread_id) touched.insert(std::move(s->thread_id));
      u.old = std::move(s->text);
    }
    // Encoding is done for the whole chunk before its first write, so a row that cannot be encoded
    // stops the chunk with nothing of it written. Earlier chunks may already be in the tables,
    // which the job's rollback undoes.
    auto texts = encode_envelope(*rows[i]);
    if (!texts) return std::unexpected(texts.error());
    u.texts = std::move(*texts);
    chunk.push_back(std::move(u));
  }

  // The ids of one chunk are distinct, so a conflict can arise with a stored row but not between
  // two rows of the chunk.
  auto written = sql::insert_rows(
      tx, upsert_email_head, upsert_email_width, chunk.size(),
      [&](Statement& st, std::size_t i, int at) { bind_envelope(st, at, account, chunk[i]); }, upsert_email_tail);
  if (!written) return std::unexpected(written.error());

  // The mailbox links and attachments are replaced: each carrying the
  // e-mail's `received_at`, so that a mailbox lists by date from the links
  // alone; a mailbox or part listed twice is written once.
  // Each through its primary key, whose index SQLite names after the table
  // (its only key), whatever the statistics say.
  for (std::string_view table : {"email_mailboxes", "attachments"}) {
    // One statement clears a table for the whole chunk: ?1 is the account, and `keys` holds the
    // chunk's e-mail ids. E-mails that are new match nothing.
    const std::string t(table);
    auto st = sql::chunk_statement(tx,
                                   "DELETE FROM " + t + " INDEXED BY sqlite_autoindex_" + t +
                                       "_1 WHERE account_id = ?1 AND email_id IN (SELECT key FROM keys)",
                                   "", account, std::span<const std::string* const>(ids));
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  // One link to insert, as pointers into the caller's rows, so no string is copied. The e-mail's
  // id and date are read through `row` when the values are bound.
  struct Link {
    const EmailRow* row;
    const std::string* mailbox;
  };
  // The same for one attachment: its e-mail and the part within that e-mail's list.
  struct Part {
    const EmailRow* row;
    const AttachmentRow* part;
  };
  std::vector<Link> links;
  std::vector<Part> parts;
  // The nested lists are flattened so that insert_rows can take them by one index. An e-mail in
  // mailboxes A and B and another in A alone give three links, written together. Repeats are
  // looked for within each e-mail, so A is rightly kept for both.
  for (const Upsert& u : chunk) {
    const EmailRow& row = *u.row;
    for (const std::string* mailbox : sql::first_of_each(
             std::span(row.mailbox_ids), [](const std::string& m) { return std::string_view(m); },
             [&](const std::string& m) {
               log.debug("repeated mailbox id skipped", {{"account", account}, {"email", row.id}, {"mailbox", m}});
             })) {
      links.push_back({&row, mailbox});
    }
    for (const AttachmentRow* a : sql::first_of_each(
             std::span(row.attachments), [](const AttachmentRow& a) { return std::string_view(a.part_id); },
             [&](const AttachmentRow& a) {
               log.debug("repeated attachment part skipped",
                         {{"account", account}, {"email", row.id}, {"part", a.part_id}});
             })) {
      parts.push_back({&row, a});
    }
  }
  // The width 4 matches the four columns named and the four values bound, `at` to `at` + 3; the
  // attachments below do the same with 9.
  auto linked = sql::insert_rows(tx,
                                 "INSERT INTO email_mailboxes (account_id, email_id, mailbox_id, received_at) VALUES",
                                 4, links.size(), [&](Statement& st, std::size_t i, int at) {
                                   st.bind(at, account)
                                       .bind(at + 1, links[i].row->id)
                                       .bind(at + 2, *links[i].mailbox)
                                       .bind(at + 3, links[i].row->received_at);
                                 });
  if (!linked) return std::unexpected(linked.error());
  // The attachments are those of the envelope row. A row that comes without any leaves the e-mail
  // with none, since the old ones were deleted above.
  auto attached = sql::insert_rows(
      tx,
      "INSERT INTO attachments (account_id, email_id, part_id, blob_id, name, mime_type, size, is_inline, cid) VALUES",
      9, parts.size(), [&](Statement& st, std::size_t i, int at) {
        const AttachmentRow& a = *parts[i].part;
        st.bind(at, account)
            .bind(at + 1, parts[i].row->id)
            .bind(at + 2, a.part_id)
            .bind(at + 3, a.blob_id)
            .bind(at + 4, a.name)
            .bind(at + 5, a.mime_type)
            .bind(at + 6, clamp_to_int64(a.size))
            .bind(at + 7, a.is_inline)
            .bind(at + 8, a.cid);
      });
  if (!attached) return std::unexpected(attached.error());

  // The new text comes from the column texts just written, by the same
  // function that rebuilds it for the next removal; the stored body stays.
  for (Upsert& u : chunk) {
    const EmailRow& row = *u.row;
    // The body is not part of an envelope, so it is carried over from the old entry's text;
    // without this, a new envelope for an e-mail whose body is stored would make the body's words
    // unfindable. An e-mail that was not stored starts with an empty body.
    FtsText now = fts_text_of_written(row.subject, row.from, u.texts.from_json, row.to, u.texts.to_json,
                                      u.old ? u.old->body : "");
    // Unread is the opposite of `$seen`, so an e-mail whose keywords lack `$seen` counts as
    // unread, just as one that has it set to false.
    const IndexBatch::Flags flags{.flagged = keyword(row.keywords, "$flagged"), .unread = !keyword(row.keywords, "$seen")};
    // The old text is handed over along with the new so that the former entry can be taken out.
    // The batch is shared by all chunks and flushed by upsert_email after the last one.
    if (auto r = index.index(tx, account, row.id, u.old, std::move(now), row.received_at, row.thread_id, flags); !r) {
      return r;
    }
  }
  return {};
}

// A chunk of marks of distinct ids: the stored rows and links read
// together, and only what differs written, the keywords many rows to a
// statement. The thread and the date the links carry are the stored
// e-mail's own, which no change on the server can alter.
std::expected<void, StoreError> marks_chunk(Connection& tx, std::string_view account,
                                            std::span<const EmailMarksRow* const> rows, ThreadSet& touched) {
  std::vector<const std::string*> ids;
  ids.reserve(rows.size());
  // Finds an e-mail's slot by its id, because the query below names no order and gives several
  // rows for an e-mail with several links. The keys are views of the rows' ids, which outlive the
  // map.
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ids.push_back(&rows[i]->id);
    place.emplace(rows[i]->id, i);
  }
  struct Stored {
    // Names the row in the UPDATE further down, so that it needs no second look-up by account and
    // id.
    std::int64_t rowid = 0;
    std::string thread_id;
    std::int64_t received_at = 0;
    std::string keywords;
    bool seen = false, flagged = false, draft = false;
    // Each link's mailbox and the date it carries.
    std::vector<std::pair<std::string, std::int64_t>> links;
  };
  // Parallel to `rows`; a slot that stays empty means the id is not stored, and the e-mail is
  // skipped.
  std::vector<std::optional<Stored>> stored(rows.size());
  {
    // An e-mail comes once for each of its links (once with NULL when it
    // has none).
    auto st = sql::chunk_statement(
        tx,
        "SELECT e.id, e.rowid, e.thread_id, e.received_at, e.keywords, e.is_seen, "
        "e.is_flagged, e.is_draft, em.mailbox_id, em.received_at "
        "FROM keys CROSS JOIN emails e ON e.account_id = ?1 AND e.id = keys.key "
        "LEFT JOIN email_mailboxes em ON em.account_id = e.account_id AND em.email_id = e.id",
        "", account, std::span<const std::string* const>(ids));
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->next<std::string, std::int64_t, std::string, std::int64_t, std::string, bool, bool, bool,
                          std::optional<std::string>, std::optional<std::int64_t>>();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& [id, rowid, thread, received_at, keywords, seen, flagged, draft, mailbox, linked_at] = **row;
      auto it = place.find(id);
      if (it == place.end()) continue;
      std::optional<Stored>& s = stored[it->second];
      // The first row of an e-mail fills its slot, and any further row adds just its link. An
      // e-mail linked to A and B comes as two rows: the first creates the slot with link A, the
      // second finds it and adds B.
      if (!s) s = Stored{rowid, std::move(thread), received_at, std::move(keywords), seen, flagged, draft, {}};
      // No mailbox means the e-mail has no links, and the list stays empty. A link without a date
      // is read as 0, so it counts as out of date below unless the e-mail's own date is 0 as well.
      if (mailbox) s->links.emplace_back(std::move(*mailbox), linked_at.value_or(0));
    }
  }

  // An e-mail whose marks differ from the stored ones. The encoded keywords are kept from the
  // comparison, so they are not encoded again for the write.
  struct Marks {
    const EmailMarksRow* row;
    std::int64_t rowid;
    std::string keywords;
  };
  // A link to add, with the stored e-mail's date, as a marks row carries none.
  struct Link {
    const std::string* email;
    const std::string* mailbox;
    std::int64_t received_at;
  };
  std::vector<Marks> marked;
  std::vector<Link> added;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!stored[i]) continue;
    const EmailMarksRow& row = *rows[i];
    Stored& s = *stored[i];
    // Added before anything is compared, so the thread of a stored e-mail is returned even when
    // its marks turn out to be unchanged.
    touched.insert(s.thread_id);
    auto keywords = encode_keywords(row.keywords);
    if (!keywords) return std::unexpected(keywords.error());
    const bool seen = keyword(row.keywords, "$seen"), flagged = keyword(row.keywords, "$flagged"),
               draft = keyword(row.keywords, "$draft");
    // The flags are compared beside the text, so a row whose flag columns do not agree with its
    // keywords is written too: with equal keywords that include `$seen` but a stored `is_seen` of
    // 0, the row is updated.
    if (*keywords != s.keywords || seen != s.seen || flagged != s.flagged || draft != s.draft) {
      marked.push_back({&row, s.rowid, std::move(*keywords)});
    }
    // The links become one for each mailbox listed, at the e-mail's date:
    // a stored link that is not such goes, a listed mailbox without one
    // comes.
    const auto listed = sql::first_of_each(
        std::span(row.mailbox_ids), [](const std::string& m) { return std::string_view(m); },
        [&](const std::string& m) {
          log.debug("repeated mailbox id skipped", {{"account", account}, {"email", row.id}, {"mailbox", m}});
        });
    // The mailboxes whose stored link can stay, as views into `s.links`, which is not changed
    // while they are in use.
    std::set<std::string_view, std::less<>> linked;
    for (const auto& [mailbox, at] : s.links) {
      // Say the e-mail's date is 100, its links are A at 100, B at 100 and C at 90, and the marks
      // list A, C and D. A stays. B goes because it is not listed, and C because of its date. C
      // and D are then added, both at 100.
      const bool wanted = at == s.received_at && std::any_of(listed.begin(), listed.end(),
                                                             [&](const std::string* m) { return *m == mailbox; });
      if (wanted) {
        linked.insert(mailbox);
        continue;
      }
      // Deletes run here, at once, while the new links wait for the insert after the loop. A link
      // replaced because of its date, such as C above, is therefore gone before its successor is
      // inserted.
      auto r = sql::run(
          tx,
          "DELETE FROM email_mailboxes WHERE account_id = :account AND email_id = :id "
          "AND mailbox_id = :mailbox",
          [&](Statement& st) { st.bind(":account", account).bind(":id", row.id).bind(":mailbox", mailbox); });
      if (!r) return r;
    }
    for (const std::string* mailbox : listed) {
      // Whatever is listed and not kept is new, whether the mailbox had no link or had one with
      // another date.
      if (!linked.contains(*mailbox)) added.push_back({&row.id, mailbox, s.received_at});
    }
  }

  // The rows form a table `v` from VALUES, whose columns SQLite names column1 to column5 in the
  // order they are bound: rowid, keywords, seen, flagged, draft. The join on the rowid gives each
  // e-mail its own values, and no other column of `emails` is set.
  auto written = sql::insert_rows(
      tx,
      "UPDATE emails SET keywords = v.column2, is_seen = v.column3, is_flagged = v.column4, is_draft = v.column5 "
      "FROM (VALUES",
      5, marked.size(),
      [&](Statement& st, std::size_t i, int at) {
        const EmailMarksRow& row = *marked[i].row;
        st.bind(at, marked[i].rowid)
            .bind(at + 1, marked[i].keywords)
            .bind(at + 2, keyword(row.keywords, "$seen"))
            .bind(at + 3, keyword(row.keywords, "$flagged"))
            .bind(at + 4, keyword(row.keywords, "$draft"));
      },
      ") AS v WHERE emails.rowid = v.column1");
  if (!written) return std::unexpected(written.error());
  // Links of all e-mails in the chunk go in together. None of them is stored at this point: each
  // was either absent or deleted in the loop above.
  auto linked = sql::insert_rows(tx,
                                 "INSERT INTO email_mailboxes (account_id, email_id, mailbox_id, received_at) VALUES",
                                 4, added.size(), [&](Statement& st, std::size_t i, int at) {
                                   st.bind(at, account)
                                       .bind(at + 1, *added[i].email)
                                       .bind(at + 2, *added[i].mailbox)
                                       .bind(at + 3, added[i].received_at);
                                 });
  if (!linked) return std::unexpected(linked.error());
  return {};
}

}  // namespace

// Rows are first reduced to one for each id, then written in chunks that share one thread set and
// one index batch. Chunks need distinct ids because each reads all its stored texts before it
// writes: a second row for an id would be given the entry from before the first as the one to
// remove, and would add the links of both rows.
std::expected<ThreadSet, StoreError> upsert_email(Connection& tx, std::string_view account,
                                                  std::span<const EmailRow> rows) {
  ThreadSet touched;
  // An id listed twice is written as its last row, as if the rows had been
  // written one after another; every row's thread is touched.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Later rows overwrite the index of earlier ones, so for the ids a, b, a the map ends with a
    // at 2 and b at 1.
    last[rows[i].id] = i;
    // Done for dropped rows as well, so a thread named by an earlier row of a repeated id is
    // recomputed too. If it then holds no e-mail, the recompute deals with it as `prune` says.
    touched.insert(rows[i].thread_id);
  }
  std::vector<const EmailRow*> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Keeps a row when it is the last of its id, in the order of the input: of a, b, a the rows 1
    // and 2 remain, b and then a.
    if (last[rows[i].id] == i) kept.push_back(&rows[i]);
  }
  IndexBatch index;
  // Were a chunk to hold 2 keys, 5 rows would be written as 2, 2 and 1; `n` is cut to what is left
  // for the last.
  for (std::size_t at = 0; at < kept.size(); at += sql::keys_per_chunk) {
    const std::size_t n = std::min(sql::keys_per_chunk, kept.size() - at);
    if (auto r = upsert_chunk(tx, account, std::span(kept).subspan(at, n), touched, index); !r) {
      return std::unexpected(r.error());
    }
  }
  // Has to come before a successful return, as the index changes gathered over the chunks are
  // completed here. After an error it is not reached, and the job rolls back.
  if (auto r = index.flush(tx); !r) return std::unexpected(r.error());
  return touched;
}

// Picks the last row of each id as upsert_email does, but the rows name no thread, so `touched` is
// filled in marks_chunk from the stored e-mails. An id that is not stored therefore adds no
// thread. The full-text index has no part in this path.
std::expected<ThreadSet, StoreError> update_email_marks(Connection& tx, std::string_view account,
                                                        std::span<const EmailMarksRow> rows) {
  ThreadSet touched;
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].id] = i;
  std::vector<const EmailMarksRow*> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (last[rows[i].id] == i) kept.push_back(&rows[i]);
  }
  for (std::size_t at = 0; at < kept.size(); at += sql::keys_per_chunk) {
    const std::size_t n = std::min(sql::keys_per_chunk, kept.size() - at);
    if (auto r = marks_chunk(tx, account, std::span(kept).subspan(at, n), touched); !r) {
      return std::unexpected(r.error());
    }
  }
  return touched;
}

// Works e-mail by e-mail: read the stored text and thread, take the entry out of the index, then
// delete the rows. The order matters, because the text needed for the removal is built from values
// that the deletes take away.
std::expected<ThreadSet, StoreError> delete_email(Connection& tx, std::string_view account,
                                                  std::span<const std::string> email_ids) {
  ThreadSet touched;
  IndexBatch index;
  for (const std::string& id : email_ids) {
    auto stored = stored_text(tx, account, id);
    if (!stored) return std::unexpected(stored.error());
    // Covers unknown ids and an id listed twice, whose rows are gone by the second time.
    if (!*stored) continue;
    // The thread is known from the stored e-mail alone, so it has to be noted before the delete
    // for the caller's recompute to reach it.
    touched.insert(std::move((*stored)->thread_id));
    if (auto r = index.remove(tx, account, id, (*stored)->text); !r) return std::unexpected(r.error());
    // The body, links and attachments are deleted by name here, one statement for each table, so a
    // new table with rows for each e-mail has to be added to this list and to purge_account's.
    auto r = sql::run_for_id(tx,
                             {"DELETE FROM emails WHERE account_id = :account AND id = :id",
                              "DELETE FROM email_bodies WHERE account_id = :account AND email_id = :id",
                              "DELETE FROM email_mailboxes WHERE account_id = :account AND email_id = :id",
                              "DELETE FROM attachments WHERE account_id = :account AND email_id = :id"},
                             account, id);
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = index.flush(tx); !r) return std::unexpected(r.error());
  return touched;
}

// Order matters: the indexed text is read first, while the old body is still stored, then the
// e-mail is marked, the index changed, the body written and the attachments replaced. A failure
// part way leaves the earlier steps done until the job rolls back.
std::expected<void, StoreError> store_body(Connection& tx, std::string_view account, std::string_view email_id,
                                           const BodyRow& body) {
  auto stored = stored_text(tx, account, email_id);
  if (!stored) return std::unexpected(stored.error());
  // Marks the body as present and also serves as the test that the e-mail exists, through the
  // number of rows it changes.
  if (auto r = sql::run(tx, "UPDATE emails SET body_state = 1 WHERE account_id = :account AND id = :id",
                        [&](Statement& st) { st.bind(":account", account).bind(":id", email_id); });
      !r) {
    return r;
  }
  // Must follow the UPDATE directly: SQLite's count is that of the latest INSERT, UPDATE or
  // DELETE, and another write in between would replace it.
  if (tx.changes() == 0) return {};  // not stored: nothing to attach the body to

  if (*stored) {
    // A copy of the old text with just the body exchanged, so the subject and addresses are
    // indexed as before. Both versions are passed on, the old one to be removed and the new one to
    // be added.
    FtsText now = (*stored)->text;
    now.body = body.text;
    if (auto r = fts_index(tx, account, email_id, (*stored)->text, now, (*stored)->received_at, (*stored)->thread_id);
        !r) {
      return r;
    }
  }
  // A body fetched again replaces the earlier one in full, its two marks included.
  auto r = sql::run(tx,
                    "INSERT INTO email_bodies (account_id, email_id, text_body, html_sanitized, has_blocked_remote, "
                    "is_truncated) VALUES (:account, :id, :text, :html, :blocked, :truncated) "
                    "ON CONFLICT(account_id, email_id) DO UPDATE SET text_body = excluded.text_body, "
                    "html_sanitized = excluded.html_sanitized, has_blocked_remote = excluded.has_blocked_remote, "
                    "is_truncated = excluded.is_truncated",
                    [&](Statement& st) {
                      st.bind(":account", account)
                          .bind(":id", email_id)
                          .bind(":text", body.text)
                          .bind(":html", body.html_sanitized)
                          .bind(":blocked", body.has_blocked_remote)
                          .bind(":truncated", body.is_truncated);
                    });
  if (!r) return r;
  // The body's list takes the place of the attachments the envelope brought, also when it is
  // empty, in which case the e-mail ends with none.
  return replace_attachments(tx, account, email_id, body.attachments);
}

// The single e-mail form of what upsert_chunk does for a chunk. It does not check that the e-mail
// is stored; store_body calls it after making sure of that.
std::expected<void, StoreError> replace_attachments(Connection& tx, std::string_view account, std::string_view email_id,
                                                    std::span<const AttachmentRow> rows) {
  if (auto r = sql::run_for_id(tx, {"DELETE FROM attachments WHERE account_id = :account AND email_id = :id"}, account,
                               email_id);
      !r) {
    return r;
  }
  // The part id identifies an attachment within its e-mail; the first entry with a given id is
  // kept, whatever name or size a later one has.
  const auto kept = sql::first_of_each(
      rows, [](const AttachmentRow& a) { return std::string_view(a.part_id); },
      [&](const AttachmentRow& a) {
        log.debug("repeated attachment part skipped", {{"account", account}, {"email", email_id}, {"part", a.part_id}});
      });
  for (const AttachmentRow* a : kept) {
    auto r = sql::run(tx,
                      "INSERT INTO attachments (account_id, email_id, part_id, blob_id, name, mime_type, size, "
                      "is_inline, cid) VALUES (:account, :id, :part, :blob, :name, :mime, :size, :inline, :cid)",
                      [&](Statement& st) {
                        st.bind(":account", account)
                            .bind(":id", email_id)
                            .bind(":part", a->part_id)
                            .bind(":blob", a->blob_id)
                            .bind(":name", a->name)
                            .bind(":mime", a->mime_type)
                            .bind(":size", clamp_to_int64(a->size))
                            .bind(":inline", a->is_inline)
                            .bind(":cid", a->cid);
                      });
    if (!r) return r;
  }
  return {};
}

// The date comes from the stored e-mail and is copied to each link by write_links, so a move
// between mailboxes keeps the e-mail's place by date.
std::expected<void, StoreError> set_email_mailboxes(Connection& tx, std::string_view account, std::string_view email_id,
                                                    std::span<const std::string> mailbox_ids) {
  auto st = tx.prepare("SELECT received_at FROM emails WHERE account_id = :account AND id = :id");
  if (!st) return std::unexpected(st.error());
  auto received_at = st->bind(":account", account).bind(":id", email_id).next_value<std::int64_t>();
  if (!received_at) return std::unexpected(received_at.error());
  // Without this return, write_links would create links to an e-mail that has no row.
  if (!*received_at) return {};
  return write_links(tx, account, email_id, **received_at, mailbox_ids);
}

// Each mailbox is inserted or updated in place by its own statement. The counters are stored as
// given, not counted from the links. A failure leaves the mailboxes before it written, for the job
// to roll back.
std::expected<void, StoreError> upsert_mailbox(Connection& tx, std::string_view account,
                                               std::span<const jmap::Mailbox> mailboxes) {
  for (const jmap::Mailbox& m : mailboxes) {
    auto rights = encode_rights(m.my_rights);
    if (!rights) return std::unexpected(rights.error());
    // Stays empty for a mailbox without a role, which is then stored as NULL; on an update this
    // also clears a role the mailbox had before.
    std::optional<std::string_view> role;
    if (m.role) role = jmap::mailbox_role_text(*m.role);
    auto r = sql::run(
        tx,
        "INSERT INTO mailboxes (account_id, id, parent_id, name, role, sort_order, total_emails, unread_emails, "
        "is_subscribed, my_rights) VALUES (:account, :id, :parent, :name, :role, :sort, :total, :unread, "
        ":subscribed, :rights) ON CONFLICT(account_id, id) DO UPDATE SET parent_id = excluded.parent_id, "
        "name = excluded.name, role = excluded.role, sort_order = excluded.sort_order, "
        "total_emails = excluded.total_emails, unread_emails = excluded.unread_emails, "
        "is_subscribed = excluded.is_subscribed, my_rights = excluded.my_rights",
        [&](Statement& st) {
          // The account bound is the one passed in, so a mailbox lands under the account being
          // written whatever its own field says.
          st.bind(":account", account)
              .bind(":id", m.id)
              .bind(":parent", m.parent_id)
              .bind(":name", m.name)
              .bind(":role", role)
              .bind(":sort", m.sort_order)
              .bind(":total", clamp_to_int64(m.total_emails))
              .bind(":unread", clamp_to_int64(m.unread_emails))
              .bind(":subscribed", m.is_subscribed)
              .bind(":rights", *rights);
        });
    if (!r) return r;
  }
  return {};
}

// For each mailbox the threads are collected first and its rows deleted afterwards, as the links
// are what leads to the threads. The e-mails and their index entries are not touched. In
// apply_batch the returned set is merged with the batch's other threads, so a thread reached
// several ways is recomputed once.
std::expected<ThreadSet, StoreError> delete_mailbox(Connection& tx, std::string_view account,
                                                    std::span<const std::string> mailbox_ids) {
  ThreadSet touched;
  for (const std::string& id : mailbox_ids) {
    // The threads that listed the mailbox: their entries of it go with the
    // links, and their recompute takes the rest from the links that stay.
    // The mailbox's links lead, each e-mail looked up by its key: left to
    // itself the planner may serve the DISTINCT by walking every e-mail of
    // the account in thread order instead.
    auto st = tx.prepare(
        "SELECT DISTINCT e.thread_id FROM email_mailboxes em INDEXED BY idx_em_mailbox_date "
        "CROSS JOIN emails e INDEXED BY sqlite_autoindex_emails_1 ON e.account_id = em.account_id "
        "AND e.id = em.email_id WHERE em.account_id = :account AND em.mailbox_id = :id");
    if (!st) return std::unexpected(st.error());
    auto threads = st->bind(":account", account).bind(":id", id).all<std::string>();
    if (!threads) return std::unexpected(threads.error());
    // A thread with e-mails in two of the deleted mailboxes is found twice and held once by the
    // set.
    for (auto& [thread] : *threads) touched.insert(std::move(thread));
    // Runs also for a mailbox without a row of its own, so links that arrived for an unknown
    // mailbox are cleared too. The `mailbox_threads` rows go for the whole mailbox, which takes
    // the threads out of its list at once rather than at their recompute.
    auto r = sql::run_for_id(tx,
                             {"DELETE FROM email_mailboxes WHERE account_id = :account AND mailbox_id = :id",
                              "DELETE FROM mailbox_threads WHERE account_id = :account AND mailbox_id = :id",
                              "DELETE FROM mailboxes WHERE account_id = :account AND id = :id"},
                             account, id);
    if (!r) return std::unexpected(r.error());
  }
  return touched;
}

}  // namespace vantle::store::writer
