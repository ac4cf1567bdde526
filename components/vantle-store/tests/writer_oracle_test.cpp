// Random sequences of every write the sync side makes, checked after each
// step against two oracles: thread rows against a GROUP BY over the
// e-mails, and the index against a content-storing copy of the texts.
#include <array>
#include <random>

#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::writes;

// Several words hold letters outside ASCII, so folding and word cutting are tested on more than
// plain English. The count is fixed: taking a word out without lowering 16 leaves a null pointer
// for text() to append.
constexpr std::array<const char*, 16> words = {"report",  "Café",    "Zürich",       "lunch",   "ÜNÏCÖDÉ", "plan",
                                               "meeting", "naïve",   "q3",           "budget",  "résumé",  "ok",
                                               "Straße",  "σίσυφος", "東京出張の件", "İstanbul"};
// Both accounts draw from the same e-mail and thread ids, so a write that reaches into the other
// account shows up in check().
constexpr std::array<const char*, 2> accounts = {"a1", "a2"};

// All draws come from one engine, so a seed replays the same sequence with the same standard
// library. Adding, dropping or reordering a draw changes everything after it.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // Zero to max_words words, so the text can be empty.
  std::string text(int max_words) {
    std::string out;
    for (int i = pick(max_words + 1); i > 0; --i) {
      if (!out.empty()) out += ' ';
      out += words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
    }
    return out;
  }
  // Small pools make ids recur: upserts hit stored e-mails, often under another thread, and
  // deletes also name ids that are not stored.
  std::string email_id() { return "e" + std::to_string(pick(30)); }
  std::string thread_id() { return "t" + std::to_string(pick(8)); }

  std::vector<jmap::EmailAddress> addresses() {
    std::vector<jmap::EmailAddress> out;
    for (int i = pick(3); i > 0; --i) {
      std::optional<std::string> name;
      // A name can be missing or present but empty, since text(2) may return no words; the index
      // oracle tells the two apart.
      if (chance(60)) name = text(2);
      out.push_back({name, text(1) + "@example.com"});
    }
    return out;
  }

  EmailRow email_row() {
    EmailRow e = email(email_id(), thread_id(), pick(50));
    e.subject = text(3);
    e.from = addresses();
    e.to = addresses();
    e.cc = addresses();
    e.has_attachment = chance(30);
    // $seen is absent in half of the rows, true in 35% and false in 15%.
    if (chance(50)) e.keywords["$seen"] = chance(70);
    if (chance(30)) e.keywords["$flagged"] = true;
    e.mailbox_ids.clear();
    // Up to three draws from three mailboxes, so the list may be empty or name one twice.
    for (int i = pick(4); i > 0; --i) e.mailbox_ids.push_back("m" + std::to_string(pick(3)));
    for (int i = pick(3); i > 0; --i) e.attachments.push_back(attachment(std::to_string(pick(2))));
    return e;
  }

  // The same e-mail with other flags and mailboxes: a re-sync's usual change.
  EmailRow flags_changed(EmailRow e) {
    e.keywords = {{"$seen", chance(50)}, {"$flagged", chance(50)}};
    e.mailbox_ids = {"m" + std::to_string(pick(3))};
    return e;
  }

  std::vector<std::string> ids(int max, bool threads) {
    std::vector<std::string> out;
    for (int i = pick(max + 1); i > 0; --i) out.push_back(threads ? thread_id() : email_id());
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The parameter: the new address links gathered before a fold (every link
// new, folded every few links, or straight into the folded table).
class StoreWriteOracle : public WriteStoreFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which opens the store with these options.
    options.address_links_fold = GetParam();
    WriteStoreFixture::SetUp();
  }

  void check(const std::string& step) {
    SCOPED_TRACE(step);
    for (const char* account : accounts) expect_threads_match_emails(*db, account);
    expect_index_matches_texts(*db);
  }

  // The last row written for each stored e-mail, to re-send it changed.
  std::map<std::pair<std::string, std::string>, EmailRow> written;

  void wrote(const std::string& account, const std::vector<EmailRow>& rows) {
    // Rows are taken in order, so when one list holds an id twice the last row stays.
    for (const auto& r : rows) written[{account, r.id}] = r;
  }
  void removed(const std::string& account, const std::vector<std::string>& ids) {
    for (const auto& id : ids) written.erase({account, id});
  }
  // The rows are changed copies; written itself stays as it was until the caller passes them to
  // wrote().
  std::vector<EmailRow> resend(Generator& g, const std::string& account) {
    std::vector<EmailRow> rows;
    for (const auto& [key, row] : written) {
      if (key.first == account && g.chance(40)) rows.push_back(g.flags_changed(row));
    }
    return rows;
  }
};

TEST_P(StoreWriteOracle, ThreadsAndIndexFollowEverySequenceOfWrites) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Generator g(seed);
    for (int step = 0; step < 120; ++step) {
      const std::string account = accounts[static_cast<std::size_t>(g.pick(2))];
      // The bounds are cumulative percentages: 41 deletes, 42 re-syncs flags, and 96 to 99 purge
      // the account.
      const int op = g.pick(100);
      std::string what;
      if (op < 30) {
        std::vector<EmailRow> rows;
        for (int i = g.pick(6) + 1; i > 0; --i) rows.push_back(g.email_row());
        // Noted before the call, because the rows are moved into it.
        wrote(account, rows);
        what = "upsert_emails";
        sync(store->upsert_emails(account, std::move(rows)));
      } else if (op < 42) {
        auto ids = g.ids(4, false);
        removed(account, ids);
        what = "delete_emails";
        sync(store->delete_emails(account, std::move(ids)));
      } else if (op < 55) {
        auto rows = resend(g, account);
        wrote(account, rows);
        what = "flag re-sync";
        sync(store->upsert_emails(account, std::move(rows)));
      } else if (op < 65) {
        what = "store_body";
        sync(store->store_body(account, g.email_id(), BodyRow{g.text(5), std::nullopt, false, {}}));
      } else if (op < 96) {
        SyncBatch b;
        // The marks of stored e-mails, changed on the server.
        if (g.chance(50)) {
          // These marks are not noted in written, which does no harm: flags_changed() replaces
          // both fields at the next re-send.
          for (auto& r : resend(g, account)) b.email_marks.push_back({r.id, r.keywords, r.mailbox_ids});
        }
        for (int i = g.pick(4); i > 0; --i) b.emails.push_back(g.email_row());
        wrote(account, b.emails);
        b.email_deletes = g.ids(2, false);
        removed(account, b.email_deletes);
        // The listed e-mail ids are random and often contradict the stored e-mails; check() still
        // expects thread rows that follow the e-mails alone.
        for (int i = g.pick(3); i > 0; --i) b.threads.push_back({g.thread_id(), g.ids(4, false)});
        b.thread_deletes = g.ids(2, true);
        b.recompute_threads = g.ids(2, true);
        b.sync_states = {{ObjectType::Email, g.text(1), std::nullopt}};
        what = "apply_batch";
        sync(store->apply_batch(account, std::move(b)));
      } else {
        std::erase_if(written, [&](const auto& kv) { return kv.first.first == account; });
        what = "purge_account";
        sync(store->purge_account(account));
      }
      check(fmt::format("seed {} step {}: {} of {}", seed, step, what, account));
      // Stops at the first bad step, as later ones would build on a state already wrong.
      if (HasFailure()) return;
    }
    // The seeds share one store, so each must leave it empty for the next.
    for (const char* account : accounts) sync(store->purge_account(account));
    written.clear();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM emails") + count(*db, "SELECT count(*) FROM threads"), 0);
    // The table lives on the connection across seeds, hence IF NOT EXISTS. It has one row per
    // term, so zero rows means no term outlived its e-mails.
    exec(*db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vocab_all USING fts5vocab(main, emails_fts, row)");
    EXPECT_EQ(count(*db, "SELECT count(*) FROM temp.vocab_all"), 0) << "seed " << seed;
  }
}

// At most 60 e-mails with 6 addresses each are stored at once, 360 in all, far below 65536, while
// 5 is soon reached.
INSTANTIATE_TEST_SUITE_P(AddressLinks, StoreWriteOracle, ::testing::Values(65536, 5, 0),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                           return p.param == 0 ? std::string("Straight") : fmt::format("FoldAfter{}", p.param);
                         });

}  // namespace
}  // namespace vantle::store
