// Account, mailbox and sync-state reads.
#include <gtest/gtest.h>

#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::ReaderStore;

// Upserting "zz" a second time replaces its name with "Z2" but leaves it in its first place, so
// the list runs zz, aa, mm even though zz was also the last one written.
TEST(AccountReads, AccountsInTheOrderFirstStoredThenById) {
  ReaderStore db;
  for (const Account& a : {Account{"zz", "Z", true, false}, Account{"aa", "A", false, true},
                           Account{"mm", "M", true, false}, Account{"zz", "Z2", true, false}}) {
    db.get(db.store().upsert_account(a));
  }
  EXPECT_EQ(db.get(db.store().list_accounts()),
            (std::vector<Account>{{"zz", "Z2", true, false}, {"aa", "A", false, true}, {"mm", "M", true, false}}));
  // Equal places (only a file written otherwise has them) fall back to the id.
  db.exec("UPDATE accounts SET sort_order = 5");
  EXPECT_EQ(db.get(db.store().list_accounts()),
            (std::vector<Account>{{"aa", "A", false, true}, {"mm", "M", true, false}, {"zz", "Z2", true, false}}));
}

TEST(AccountReads, MailboxesWithRolesRightsAndClampedCounts) {
  ReaderStore db;
  // Raw SQL lets the reader meet negative counts, odd role spellings and rights that are not an
  // object. Id "m1" exists under both A and B, so a query that ignored the account would return a
  // seventh mailbox and break the order check below.
  db.exec(R"(INSERT INTO mailboxes (account_id, id, parent_id, name, role, sort_order, total_emails, unread_emails,
             is_subscribed, my_rights) VALUES
      ('A', 'm1', NULL, 'a', 'junk', 1, 10, 2, 1, '{}'),
      ('A', 'm2', 'm1', 'Z', 'Inbox', 1, -4, -3, 0, '{"mayDelete":false}'),
      ('A', 'm3', NULL, 'x', 'spam', 0, 0, 0, 1, ''),
      ('A', 'm4', NULL, 'y', NULL, -1, 1, 1, 1, '{"mayDelete":0}'),
      ('A', 'm5', NULL, 'w', 'inbox', 4294967296, 1, 1, 1, '{"MayDelete":false}'),
      ('A', 'm6', NULL, 'v', 'sent', 2, 1, 1, 1, '[]'),
      ('B', 'm1', NULL, 'other', 'inbox', 0, 0, 0, 1, '{}'))");
  auto list = db.get(db.store().list_mailboxes("A"));
  std::vector<std::string> order;
  for (const auto& m : list) order.push_back(m.id);
  // Stored sort order, then name bytewise ("Z" before "a"); -1 and 2^32 are
  // shown as 0 but sorted as stored.
  EXPECT_EQ(order, (std::vector<std::string>{"m4", "m3", "m2", "m1", "m6", "m5"}));

  // Default-constructed rights are the expected answer for '{}', an empty string, '[]', a 0 in
  // place of false and a key in the wrong case. Only a JSON false under the exact key mayDelete,
  // as in m2, takes the right away.
  const jmap::MailboxRights all;
  auto no_delete = all;
  no_delete.may_delete = false;
  struct Case {
    std::string id;
    std::optional<jmap::MailboxRole> role;
    jmap::MailboxRights rights;
    std::uint32_t sort_order;
  };
  // Roles match by exact spelling: "inbox" gives Inbox, while "Inbox", "spam" and NULL give no
  // role. For m4, a plain cast of -1 to 32 bits would give 4294967295, so the expected 0 needs a
  // real range check.
  const Case cases[] = {
      {"m1", jmap::MailboxRole::Junk, all, 1},
      {"m2", std::nullopt, no_delete, 1},
      {"m3", std::nullopt, all, 0},
      {"m4", std::nullopt, all, 0},
      {"m5", jmap::MailboxRole::Inbox, all, 0},
      {"m6", jmap::MailboxRole::Sent, all, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto it = std::find_if(list.begin(), list.end(), [&](const jmap::Mailbox& m) { return m.id == c.id; });
    // ASSERT rather than EXPECT, because it leaves the test before a missing mailbox is
    // dereferenced below.
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->role, c.role);
    EXPECT_EQ(it->my_rights, c.rights);
    EXPECT_EQ(it->sort_order, c.sort_order);
    EXPECT_EQ(it->account_id, "A");
  }
  // Dereferenced without a check; the loop above has already stopped the test if m2 is absent.
  const auto& m2 = *std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "m2"; });
  EXPECT_EQ(m2.parent_id, std::optional<std::string>("m1"));
  // Stored as -4 and -3, which would turn into huge unsigned counts if they were converted without
  // clamping.
  EXPECT_EQ(m2.total_emails, 0u);
  EXPECT_EQ(m2.unread_emails, 0u);
  EXPECT_FALSE(m2.is_subscribed);
  EXPECT_TRUE(db.get(db.store().list_mailboxes("nobody")).empty());
}

TEST(AccountReads, SyncStateOfOneKind) {
  ReaderStore db;
  db.exec(
      "INSERT INTO sync_state (account_id, object_type, state, backfill_cursor, last_synced_at) VALUES "
      "('A', 'Email', 's1', '{\"anchor\":\"x\",\"position\":3}', 1700), ('A', 'Mailbox', NULL, NULL, NULL)");
  EXPECT_EQ(db.get(db.store().sync_state("A", ObjectType::Email)),
            (std::optional<SyncStateRow>(SyncStateRow{"s1", "{\"anchor\":\"x\",\"position\":3}", 1700})));
  // A row whose columns are all NULL is still a row: the result holds a default SyncStateRow.
  // Having no row at all, as in the two reads below, gives an empty optional instead.
  EXPECT_EQ(db.get(db.store().sync_state("A", ObjectType::Mailbox)), (std::optional<SyncStateRow>(SyncStateRow{})));
  EXPECT_FALSE(db.get(db.store().sync_state("A", ObjectType::CalendarEvent)));
  EXPECT_FALSE(db.get(db.store().sync_state("B", ObjectType::Email)));
}

}  // namespace
}  // namespace vantle::store
