// Test support for the store's reads.
#include "reader_fixture.hpp"

#include <set>

#include "codecs.hpp"
#include "fts.hpp"

namespace vantle::store::test {

namespace {

using Void = std::expected<void, StoreError>;

Store open_store(const TempDir& dir) {
  auto s = Store::open(dir.db());
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

std::string json_of(const std::vector<jmap::EmailAddress>& list) {
  auto t = encode_address_list(list);
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

bool keyword(const EmailRow& r, const char* k) {
  auto it = r.keywords.find(k);
  return it != r.keywords.end() && it->second;
}

Void check(std::expected<void, SqliteError> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The thread's row as the e-mails now give it: their ids by received_at,
// then id, and the aggregates; no row when none is left.
Void rebuild_thread(Connection& c, const std::string& account, const std::string& thread) {
  auto del = c.prepare("DELETE FROM threads WHERE account_id = :a AND id = :t");
  if (!del) return std::unexpected(del.error());
  if (auto r = check(del->bind(":a", account).bind(":t", thread).run()); !r) return r;
  auto st = c.prepare(
      "INSERT INTO threads (account_id, id, email_ids, newest_at, email_count, unread_count, any_flagged, "
      "any_attachment) SELECT :a, :t, (SELECT json_group_array(id) FROM (SELECT id FROM emails WHERE account_id = :a "
      "AND thread_id = :t ORDER BY received_at, id)), MAX(received_at), COUNT(*), SUM(is_seen = 0), MAX(is_flagged), "
      "MAX(has_attachment) FROM emails WHERE account_id = :a AND thread_id = :t HAVING COUNT(*) > 0");
  if (!st) return std::unexpected(st.error());
  return check(st->bind(":a", account).bind(":t", thread).run());
}

Void insert_email(Connection& c, const std::string& account, const EmailRow& r) {
  auto old = writer::fts_text(c, account, r.id);
  if (!old) return std::unexpected(old.error());
  auto st = c.prepare(
      "INSERT OR REPLACE INTO emails (account_id, id, thread_id, blob_id, subject, preview, from_json, to_json, "
      "cc_json, received_at, has_attachment, is_seen, is_flagged, is_draft) VALUES (:a, :id, :thread, :blob, "
      ":subject, :preview, :from, :to, :cc, :at, :attachment, :seen, :flagged, :draft)");
  if (!st) return std::unexpected(st.error());
  const std::string from = json_of(r.from), to = json_of(r.to), cc = json_of(r.cc);
  st->bind(":a", account)
      .bind(":id", r.id)
      .bind(":thread", r.thread_id)
      .bind(":blob", r.blob_id)
      .bind(":subject", r.subject)
      .bind(":preview", r.preview)
      .bind(":from", from)
      .bind(":to", to)
      .bind(":cc", cc)
      .bind(":at", r.received_at)
      .bind(":attachment", r.has_attachment)
      .bind(":seen", keyword(r, "$seen"))
      .bind(":flagged", keyword(r, "$flagged"))
      .bind(":draft", keyword(r, "$draft"));
  if (auto x = check(st->run()); !x) return x;
  auto unlink = c.prepare("DELETE FROM email_mailboxes WHERE account_id = :a AND email_id = :id");
  if (!unlink) return std::unexpected(unlink.error());
  if (auto x = check(unlink->bind(":a", account).bind(":id", r.id).run()); !x) return x;
  for (const auto& m : r.mailbox_ids) {
    auto link = c.prepare(
        "INSERT INTO email_mailboxes (account_id, email_id, mailbox_id, received_at) VALUES (:a, :id, :m, :at)");
    if (!link) return std::unexpected(link.error());
    if (auto x = check(link->bind(":a", account).bind(":id", r.id).bind(":m", m).bind(":at", r.received_at).run()); !x) {
      return x;
    }
  }
  auto now = writer::fts_text(c, account, r.id);
  if (!now) return std::unexpected(now.error());
  return writer::fts_index(c, account, r.id, *old, **now);
}

}  // namespace

ReaderStore::ReaderStore() : store_(open_store(dir_)) {}

void ReaderStore::put(const std::string& account, const std::vector<EmailRow>& rows) {
  ok(run_await(store_.write_tx([account, rows](Connection& c) -> Void {
    std::set<std::string> threads;
    for (const auto& r : rows) {
      auto before = c.prepare("SELECT thread_id FROM emails WHERE account_id = :a AND id = :id");
      if (!before) return std::unexpected(before.error());
      auto t = before->bind(":a", account).bind(":id", r.id).next_value<std::string>();
      if (!t) return std::unexpected(t.error());
      if (*t) threads.insert(**t);
      threads.insert(r.thread_id);
      if (auto x = insert_email(c, account, r); !x) return x;
    }
    for (const auto& t : threads) {
      if (auto x = rebuild_thread(c, account, t); !x) return x;
    }
    return {};
  })));
}

void ReaderStore::remove(const std::string& account, const std::vector<std::string>& ids) {
  ok(run_await(store_.write_tx([account, ids](Connection& c) -> Void {
    std::set<std::string> threads;
    for (const auto& id : ids) {
      auto before = c.prepare("SELECT thread_id FROM emails WHERE account_id = :a AND id = :id");
      if (!before) return std::unexpected(before.error());
      auto t = before->bind(":a", account).bind(":id", id).next_value<std::string>();
      if (!t) return std::unexpected(t.error());
      if (!*t) continue;
      threads.insert(**t);
      auto old = writer::fts_text(c, account, id);
      if (!old) return std::unexpected(old.error());
      if (auto x = writer::fts_remove(c, account, id, **old); !x) return x;
      for (const char* sql : {"DELETE FROM emails WHERE account_id = :a AND id = :id",
                              "DELETE FROM email_mailboxes WHERE account_id = :a AND email_id = :id",
                              "DELETE FROM email_bodies WHERE account_id = :a AND email_id = :id"}) {
        auto st = c.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto x = check(st->bind(":a", account).bind(":id", id).run()); !x) return x;
      }
    }
    for (const auto& t : threads) {
      if (auto x = rebuild_thread(c, account, t); !x) return x;
    }
    return {};
  })));
}

void ReaderStore::put_body(const std::string& account, const std::string& email, const BodyRow& body) {
  ok(run_await(store_.write_tx([account, email, body](Connection& c) -> Void {
    auto old = writer::fts_text(c, account, email);
    if (!old) return std::unexpected(old.error());
    auto st = c.prepare(
        "INSERT OR REPLACE INTO email_bodies (account_id, email_id, text_body, html_sanitized, has_blocked_remote) "
        "VALUES (:a, :id, :text, :html, :blocked)");
    if (!st) return std::unexpected(st.error());
    st->bind(":a", account).bind(":id", email).bind(":text", body.text).bind(":html", body.html_sanitized).bind(":blocked", body.has_blocked_remote);
    if (auto x = check(st->run()); !x) return x;
    for (const auto& a : body.attachments) {
      auto at = c.prepare(
          "INSERT OR REPLACE INTO attachments (account_id, email_id, part_id, blob_id, name, mime_type, size, "
          "is_inline) VALUES (:a, :id, :part, :blob, :name, :mime, :size, :inline)");
      if (!at) return std::unexpected(at.error());
      at->bind(":a", account)
          .bind(":id", email)
          .bind(":part", a.part_id)
          .bind(":blob", a.blob_id)
          .bind(":name", a.name)
          .bind(":mime", a.mime_type)
          .bind(":size", clamp_to_int64(a.size))
          .bind(":inline", a.is_inline);
      if (auto x = check(at->run()); !x) return x;
    }
    auto now = writer::fts_text(c, account, email);
    if (!now) return std::unexpected(now.error());
    if (!*old || !*now) return {};
    return writer::fts_index(c, account, email, *old, **now);
  })));
}

void ReaderStore::exec(const std::string& sql) {
  ok(run_await(store_.write([sql](Connection& c) -> Void { return check(c.execute(sql)); })));
}

}  // namespace vantle::store::test
