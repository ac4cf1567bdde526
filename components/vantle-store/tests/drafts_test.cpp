// Drafts: saving with a new or a given local id, the dirty list the draft
// push works through, and marking a push done, also when the user edited
// the draft while it was on its way.
#include <set>

#include "ops_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using test::exec;

DraftRow draft(std::string local_id, std::string payload, std::string account_id = "a1") {
  return DraftRow{std::move(local_id), std::move(account_id), std::nullopt, std::move(payload), true, 0};
}

class StoreLocalDrafts : public LocalStoreFixture {
 protected:
  std::vector<std::string> dirty(std::string_view account_id = "a1") {
    std::vector<std::string> ids;
    for (const auto& d : sync(store->dirty_drafts(account_id))) ids.push_back(d.local_id);
    return ids;
  }
};

TEST_F(StoreLocalDrafts, AFirstSaveGetsANewVersionFourUuid) {
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string id = sync(store->save_draft(draft("", R"({"subject":"hi"})")));
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // the variant
    auto stored = sync(store->get_draft(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->payload, R"({"subject":"hi"})");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(StoreLocalDrafts, ASecondSaveReplacesEveryColumnAndStampsItsOwnTime) {
  const auto before = now_seconds();
  EXPECT_EQ(sync(store->save_draft(draft("d1", "first"))), "d1");
  auto second = DraftRow{"d1", "a2", "srv-9", "not even JSON {", false, 12};
  EXPECT_EQ(sync(store->save_draft(second)), "d1");

  auto stored = sync(store->get_draft("d1"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account_id, "a2");
  EXPECT_EQ(stored->server_email_id, "srv-9");
  EXPECT_EQ(stored->payload, "not even JSON {");
  EXPECT_FALSE(stored->dirty);
  EXPECT_GE(stored->updated_at, before);
  EXPECT_LE(stored->updated_at, now_seconds());
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 1);

  sync(store->save_draft(draft("d1", "third")));
  EXPECT_EQ(sync(store->get_draft("d1"))->server_email_id, std::nullopt);
  EXPECT_EQ(query_value<std::int64_t>(*db, "SELECT server_email_id IS NULL FROM drafts"), 1);
}

TEST_F(StoreLocalDrafts, TheDirtyListIsOldestSaveFirstThenByLocalId) {
  for (const char* id : {"d3", "d1", "d2", "clean", "d0"}) sync(store->save_draft(draft(id, "{}")));
  sync(store->save_draft(draft("other", "{}", "a2")));
  sync(store->save_draft(DraftRow{"clean", "a1", "srv", "{}", false, 0}));
  exec(*db,
       "UPDATE drafts SET updated_at = 50 WHERE local_id IN ('d1', 'd2', 'd3');"
       "UPDATE drafts SET updated_at = 60 WHERE local_id = 'd0'");
  EXPECT_EQ(dirty(), (std::vector<std::string>{"d1", "d2", "d3", "d0"}));
  EXPECT_EQ(dirty("a2"), std::vector<std::string>{"other"});
}

TEST_F(StoreLocalDrafts, MarkingAPushDoneCleansOnlyTheContentThatWasPushed) {
  sync(store->save_draft(draft("d1", R"({"subject":"v1"})")));
  exec(*db, "UPDATE drafts SET updated_at = 77");

  // The push reads the draft; the user saves a new version while the
  // server creates the copy of the old one.
  const DraftRow pushed = sync(store->dirty_drafts("a1")).at(0);
  sync(store->save_draft(DraftRow{"d1", "a1", std::nullopt, R"({"subject":"v2"})", true, 0}));
  EXPECT_EQ(sync(store->mark_draft_pushed("d1", "srv-1", pushed.payload)), DraftAfterPush::edited);

  auto stored = sync(store->get_draft("d1"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->dirty);
  EXPECT_EQ(stored->payload, R"({"subject":"v2"})");
  // The copy just made is named, so the next push replaces it.
  EXPECT_EQ(stored->server_email_id, "srv-1");
  EXPECT_EQ(dirty(), std::vector<std::string>{"d1"});

  // The next push carries v2 and nothing changes meanwhile.
  const DraftRow again = sync(store->dirty_drafts("a1")).at(0);
  const auto saved_at = again.updated_at;
  EXPECT_EQ(sync(store->mark_draft_pushed("d1", "srv-2", again.payload)), DraftAfterPush::clean);
  stored = sync(store->get_draft("d1"));
  EXPECT_FALSE(stored->dirty);
  EXPECT_EQ(stored->server_email_id, "srv-2");
  EXPECT_EQ(stored->payload, R"({"subject":"v2"})");
  EXPECT_EQ(stored->updated_at, saved_at);
  EXPECT_TRUE(dirty().empty());

  // Deleted (sent or discarded) while the push was in flight.
  sync(store->delete_draft("d1"));
  EXPECT_EQ(sync(store->mark_draft_pushed("d1", "srv-3", again.payload)), DraftAfterPush::gone);
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
}

TEST_F(StoreLocalDrafts, UnknownIdsAreAbsentAndDeletingThemSucceeds) {
  EXPECT_EQ(sync(store->get_draft("nope")), std::nullopt);
  sync(store->delete_draft("nope"));
  sync(store->save_draft(draft("d1", "{}")));
  sync(store->delete_draft("d1"));
  EXPECT_EQ(sync(store->get_draft("d1")), std::nullopt);
}

}  // namespace
}  // namespace vantle::store
