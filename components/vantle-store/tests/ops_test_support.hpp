// Test support for local changes: a store with mailboxes and e-mails seeded
// through the sync writes, and views of what the local copy holds (links,
// counters, keywords, the queue, every table as text).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/store/store.hpp>

#include "writer_test_support.hpp"

// A namespace of its own: every test file of the component links into one
// binary, beside other developers' helpers.
namespace vantle::store::test::local {

using test::ok;
using test::query_value;
using test::run_await;
using writes::email;
using writes::strings;

inline jmap::Mailbox mailbox(std::string id, std::optional<jmap::MailboxRole> role = std::nullopt,
                             std::uint64_t total = 0, std::uint64_t unread = 0, std::uint32_t sort_order = 0) {
  jmap::Mailbox m;
  m.id = id;
  m.name = "Mailbox " + id;
  m.role = role;
  m.sort_order = sort_order;
  m.total_emails = total;
  m.unread_emails = unread;
  return m;
}

inline EmailRow with_keywords(EmailRow e, std::map<std::string, bool> keywords) {
  e.keywords = std::move(keywords);
  return e;
}

// Whole seconds since the Unix epoch, as the store stamps rows.
inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Counters = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;  // mailbox -> (total, unread)

class LocalStoreFixture : public writes::WriteStoreFixture {
 protected:
  static constexpr const char* account = "a1";

  // Mailboxes with the counters the e-mails give them.
  void seed(std::vector<jmap::Mailbox> mailboxes, std::vector<EmailRow> emails) {
    for (auto& m : mailboxes) {
      for (const auto& e : emails) {
        if (std::find(e.mailbox_ids.begin(), e.mailbox_ids.end(), m.id) == e.mailbox_ids.end()) continue;
        ++m.total_emails;
        auto seen = e.keywords.find("$seen");
        if (seen == e.keywords.end() || !seen->second) ++m.unread_emails;
      }
    }
    SyncBatch batch;
    batch.mailboxes = std::move(mailboxes);
    batch.emails = std::move(emails);
    sync(store->apply_batch(account, std::move(batch)));
  }

  std::vector<std::string> links(std::string_view email_id) {
    return strings(*db, "SELECT mailbox_id FROM email_mailboxes WHERE account_id = 'a1' AND email_id = '" +
                            std::string(email_id) + "' ORDER BY mailbox_id");
  }

  Counters counters() {
    auto st = db->prepare("SELECT id, total_emails, unread_emails FROM mailboxes WHERE account_id = 'a1' ORDER BY id");
    if (!st) throw std::runtime_error(st.error().text);
    auto rows = st->all<std::string, std::int64_t, std::int64_t>();
    if (!rows) throw std::runtime_error(rows.error().text);
    Counters out;
    for (auto& [id, total, unread] : *rows) out[id] = {total, unread};
    return out;
  }

  std::string keywords(std::string_view email_id) {
    return query_value<std::string>(*db, "SELECT keywords FROM emails WHERE id = '" + std::string(email_id) + "'");
  }

  std::int64_t count(std::string_view sql) { return writes::count(*db, sql); }

  // Every row of every table a local change can touch (the index's own
  // segments included), each value quoted as SQL writes it: equal texts mean
  // byte-identical tables.
  std::string dump() {
    std::string out;
    for (const char* table :
         {"emails", "email_mailboxes", "email_bodies", "attachments", "mailboxes", "threads", "pending_ops", "fts_map",
          "fts_blocks", "fts_words", "emails_fts_data", "emails_fts_idx", "addresses", "email_addresses",
          "email_addresses_new", "addresses_fts_data", "addresses_fts_idx"}) {
      const auto columns = strings(*db,
                                   std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid");
      std::string row = "''";
      for (const auto& c : columns) row += " || '|' || quote(\"" + c + "\")";
      out += std::string(table) + ":\n";
      for (const auto& r : strings(*db, "SELECT " + row + " FROM " + table + " ORDER BY 1")) out += r + "\n";
    }
    return out;
  }
};

}  // namespace vantle::store::test::local
