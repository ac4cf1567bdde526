// Random sequences of local changes, acknowledged and refused pushes,
// restores and sync batches over two accounts, checked after each step
// against the mailbox counter oracle: every stored mailbox counts the stored
// e-mails linked to it, and the unread ones among them.
#include <array>
#include <random>
#include <set>

#include "ops_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using Ids = std::vector<std::string>;

constexpr std::array<const char*, 2> accounts = {"a1", "a2"};
// "gone" is linked to but never stored: its counters have nowhere to go.
constexpr std::array<const char*, 5> mailbox_ids = {"m0", "m1", "m2", "junk", "gone"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string email_id() { return "e" + std::to_string(pick(12)); }
  std::string mailbox_id() { return mailbox_ids[static_cast<std::size_t>(pick(static_cast<int>(mailbox_ids.size())))]; }

  // Up to `max` ids, repeats allowed: callers can list an e-mail twice.
  Ids email_ids(int max) {
    Ids out;
    for (int i = pick(max) + 1; i > 0; --i) out.push_back(email_id());
    return out;
  }

  // A version of an e-mail as a server could send it.
  EmailRow server_row(std::string id) {
    EmailRow e = email(std::move(id), "t" + std::to_string(pick(4)), pick(50));
    if (chance(60)) e.keywords["$seen"] = chance(60);
    if (chance(20)) e.keywords["$flagged"] = true;
    e.mailbox_ids.clear();
    for (int i = pick(3) + (chance(10) ? 0 : 1); i > 0; --i) e.mailbox_ids.push_back(mailbox_id());
    return e;
  }
  std::vector<EmailRow> server_rows(int max) {
    std::vector<EmailRow> rows;
    for (int i = pick(max) + 1; i > 0; --i) rows.push_back(server_row(email_id()));
    return rows;
  }

 private:
  std::mt19937 rng_;
};

class StoreCounterOracle : public LocalStoreFixture {
 protected:
  using Counts = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

  Counts query(std::string_view sql, std::string_view account_id) {
    auto st = db->prepare(sql);
    if (!st) throw std::runtime_error(st.error().text);
    auto rows = st->bind(":account", account_id).all<std::string, std::int64_t, std::int64_t>();
    if (!rows) throw std::runtime_error(rows.error().text);
    return std::move(*rows);
  }

  // What the links of the stored e-mails give each stored mailbox.
  Counts linked_counts(std::string_view account_id) {
    return query(
        "SELECT m.id, (SELECT COUNT(*) FROM email_mailboxes l JOIN emails e ON e.account_id = l.account_id AND "
        "e.id = l.email_id WHERE l.account_id = m.account_id AND l.mailbox_id = m.id), "
        "(SELECT COUNT(*) FROM email_mailboxes l JOIN emails e ON e.account_id = l.account_id AND "
        "e.id = l.email_id WHERE l.account_id = m.account_id AND l.mailbox_id = m.id AND e.is_seen = 0) "
        "FROM mailboxes m WHERE m.account_id = :account ORDER BY m.id",
        account_id);
  }
  Counts stored_counts(std::string_view account_id) {
    return query("SELECT id, total_emails, unread_emails FROM mailboxes WHERE account_id = :account ORDER BY id",
                 account_id);
  }

  // The account's mailboxes with the counts its stored e-mails give them:
  // what a server reports that holds the same e-mails.
  void report_counts(const std::string& account_id) {
    SyncBatch batch;
    for (const auto& [id, total, unread] : linked_counts(account_id)) {
      batch.mailboxes.push_back(mailbox(id, id == "junk" ? std::optional(jmap::MailboxRole::Junk) : std::nullopt,
                                        static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(unread)));
    }
    sync(store->apply_batch(account_id, std::move(batch)));
  }

  std::vector<std::int64_t> some_pending(Generator& g, const std::string& account_id) {
    std::vector<std::int64_t> ids;
    for (const PendingOp& op : sync(store->list_pending_ops(account_id))) {
      if (g.chance(50)) ids.push_back(op.id);
    }
    return ids;
  }
};

TEST_F(StoreCounterOracle, CountersFollowEverySequenceOfChangesRestoresAndBatches) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    for (const char* a : accounts) {
      sync(store->purge_account(a));
      SyncBatch batch;
      for (const char* id : {"m0", "m1", "m2"}) batch.mailboxes.push_back(mailbox(id));
      batch.mailboxes.push_back(mailbox("junk", jmap::MailboxRole::Junk));
      sync(store->apply_batch(a, std::move(batch)));
    }
    Generator g(seed);
    for (int step = 0; step < 150; ++step) {
      const std::string account_id = accounts[static_cast<std::size_t>(g.pick(2))];
      const int op = g.pick(100);
      std::string what;
      if (op < 25) {
        // A sync batch: new and changed e-mails, some deleted, and then the
        // server's counts.
        SyncBatch b;
        b.emails = g.server_rows(5);
        if (g.chance(40)) b.email_deletes = g.email_ids(2);
        what = "apply_batch";
        sync(store->apply_batch(account_id, std::move(b)));
        report_counts(account_id);
      } else if (op < 40) {
        Ids add, remove;
        (g.chance(50) ? add : remove).push_back("$seen");
        if (g.chance(30)) (g.chance(50) ? add : remove).push_back("$flagged");
        what = "set_keywords";
        sync(store->set_keywords(account_id, g.email_ids(3), add, remove));
      } else if (op < 52) {
        what = "move_emails";
        sync(store->move_emails(account_id, g.email_ids(3), g.mailbox_id(), g.mailbox_id()));
      } else if (op < 62) {
        what = "destroy_emails";
        sync(store->destroy_emails(account_id, g.email_ids(3)));
      } else if (op < 70) {
        what = "set_spam";
        sync(store->set_spam(account_id, g.email_ids(3), g.mailbox_id(), "junk", g.chance(60)));
      } else if (op < 78) {
        what = "ack_ops";
        sync(store->ack_ops(some_pending(g, account_id)));
      } else if (op < 88) {
        what = "restore_server_truth";
        sync(store->restore_server_truth(account_id, g.server_rows(3)));
      } else {
        what = "settle_refused_push";
        Ids gone;
        if (g.chance(60)) gone = g.email_ids(3);
        sync(store->settle_refused_push(account_id, some_pending(g, account_id), g.server_rows(2), gone));
      }
      for (const char* a : accounts) {
        EXPECT_EQ(stored_counts(a), linked_counts(a))
            << fmt::format("seed {} step {}: {} of {}; account {}", seed, step, what, account_id, a);
        test::writes::expect_threads_match_emails(*db, a);
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vantle::store
