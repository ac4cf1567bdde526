// A store that cannot do its work, as the user hears of it: a disk that
// fills up during a sync (a real file capped by the writer's page limit),
// and a damaged vantle.db (pages overwritten) that is set aside at the
// next start and synced anew with the user's own data kept.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vantle/core/core.hpp>
#include <vantle/json/value.hpp>

#include <vantle/test/core_fixture.hpp>
#include <vantle/test/store.hpp>

namespace vantle::core::test {
namespace {

namespace fs = std::filesystem;
using sync::SyncEvent;
using sync::test::object_of;

class StoreTrouble : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    start_server();
    server->put("Mailbox", "inbox", object_of(R"({"name":"Inbox","role":"inbox","sortOrder":1})"));
  }

  // `n` e-mails from `first` on, each in a thread of its own, with subjects
  // long enough that storing them takes new pages.
  void server_mail(int first, int n) {
    for (int i = first; i < first + n; ++i) {
      const std::string id = fmt::format("e{}", i), thread = fmt::format("t{}", i);
      server->put("Email", id,
                  object_of(R"({"blobId":"B)" + id + R"(","threadId":")" + thread +
                            R"(","mailboxIds":{"inbox":true},"keywords":{},"size":10,)"
                            R"("receivedAt":"2026-03-01T10:00:00Z","subject":")" +
                            std::string(300, 's') + id + R"(","from":[{"name":null,"email":"bob@example.test"}]})"));
      json::Array members;
      members.emplace_back(id);
      json::Object t;
      t.insert_or_assign("emailIds", json::Value(std::move(members)));
      server->put("Thread", thread, std::move(t));
    }
  }

  std::optional<StoreProblem> store_error() {
    auto status = await(core->sync_status());
    EXPECT_TRUE(status);
    return status ? status->store_error : std::nullopt;
  }

  // The writer may not make the file larger than it is (0: no cap).
  void cap_file(bool capped) {
    ASSERT_TRUE(await(store->write([capped](store::Connection& c) -> std::expected<void, store::StoreError> {
      if (auto r = c.execute(capped ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823"); !r)
        return std::unexpected(store::StoreError(r.error()));
      return {};
    })));
  }

  void request_mail_sync() {
    auto engine = await(core->engine());
    ASSERT_TRUE(engine);
    (*engine)->request_sync(kAccount, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
  }

  std::vector<SyncEvent::StoreOutcome> store_outcomes(base::BroadcastReceiver<CoreEvent>& rx) {
    std::vector<SyncEvent::StoreOutcome> out;
    for (const CoreEvent& e : drain(rx))
      if (const auto* s = e.as_sync())
        if (const auto* o = s->as<SyncEvent::StoreOutcome>()) out.push_back(*o);
    return out;
  }
};

// The disk fills during a sync: the status says so (and not only while
// the pass is retried) until a pass gets through again; the user's own
// write that needs room answers with the same error.
TEST_F(StoreTrouble, AFullDiskDuringASyncIsInTheStatusUntilAPassSucceeds) {
  server_mail(0, 5);
  sign_in();
  ASSERT_TRUE(run_until([&] {
    auto status = await(core->sync_status());
    return status && status->last_synced_at.has_value();
  }));
  EXPECT_EQ(store_error(), std::nullopt);
  auto rx = core->subscribe();

  cap_file(true);
  server_mail(100, 300);
  request_mail_sync();
  ASSERT_TRUE(run_until([&] { return store_error().has_value(); }));
  EXPECT_EQ(store_error(), (StoreProblem{"diskFull", "sqlite error: database or disk is full"}));
  auto outcomes = store_outcomes(rx);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.front().account_id, kAccount);
  ASSERT_TRUE(outcomes.front().error);
  EXPECT_EQ(store::fault_of(*outcomes.front().error), store::StoreFault::disk_full);

  // A retry that fails the same way keeps it; so does a connection change.
  const auto failed_passes = [&] { return core_logs.count({"sync pass failed; scheduling retry"}); };
  const std::size_t failed = failed_passes();
  advance(2s);
  ASSERT_TRUE(run_until([&] { return failed_passes() > failed; }));
  EXPECT_EQ(store_error()->kind, "diskFull");

  auto saved = await(core->save_draft(
      json::Value(object_of(R"({"accountId":")" + std::string(kAccount) + R"(","subject":"kept","textBody":")" +
                            std::string(200'000, 'b') + R"("})"))));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "sqlite error: database or disk is full");

  cap_file(false);
  request_mail_sync();
  advance(70s);
  ASSERT_TRUE(run_until([&] { return !store_error().has_value(); }));
  outcomes = store_outcomes(rx);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), (SyncEvent::StoreOutcome{kAccount, std::nullopt}));
  auto page = await(core->query_threads(ThreadQuery{kAccount, "inbox", std::nullopt, 500}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 305u);
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged vantle.db: the reads that meet it mark the store, the status
// says "damaged" rather than "synced", and the next start sets the file
// aside (byte for byte as it was), keeps the user's draft and syncs the
// mail anew.
TEST_F(StoreTrouble, ADamagedFileIsReportedThenSetAsideAndSyncedAnewWithTheDraftKept) {
  server_mail(0, 200);
  sign_in();
  ASSERT_TRUE(run_until([&] {
    auto status = await(core->sync_status());
    return status && status->last_synced_at.has_value();
  }));
  auto draft = await(core->save_draft(
      json::Value(object_of(R"({"accountId":")" + std::string(kAccount) + R"(","subject":"keep me"})"))));
  ASSERT_TRUE(draft) << draft.error().message();

  // The program ends; a few pages of its mail are damaged on disk.
  core.reset();
  store.reset();
  settle();
  const fs::path db = dir.path() / "vantle.db";
  std::vector<std::int64_t> pages;
  {
    auto c = store::test::raw_connection(db);
    auto st = c.prepare_uncached("SELECT pageno FROM dbstat WHERE name = 'emails' AND pagetype = 'leaf'");
    ASSERT_TRUE(st);
    auto rows = st->all<std::int64_t>();
    ASSERT_TRUE(rows);
    for (const auto& [p] : *rows) pages.push_back(p);
  }
  ASSERT_GT(pages.size(), 3u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(4096, '\x5A');
    for (std::size_t i = 1; i < pages.size(); i += 2) {
      f.seekp((pages[i] - 1) * 4096);
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }

  auto reopened = Core::open(io.get_executor(), dir.path(), keychain);
  ASSERT_TRUE(reopened) << reopened.error().message();
  core = *reopened;
  store.emplace(core->store());
  auto read = await(core->list_messages(kAccount, "inbox", false, 500, std::nullopt));
  ASSERT_FALSE(read);
  auto problem = store_error();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, "damaged");
  EXPECT_EQ(problem->message, "sqlite error: database disk image is malformed");

  core.reset();
  store.reset();
  settle();
  const std::string damaged = bytes_of(db);
  reopened = Core::open(io.get_executor(), dir.path(), keychain);
  ASSERT_TRUE(reopened) << reopened.error().message();
  core = *reopened;
  store.emplace(core->store());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("vantle.db.damaged-") &&
        e.path().filename().string().find("-wal") == std::string::npos &&
        e.path().filename().string().find("-shm") == std::string::npos)
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytes_of(aside[0]), damaged);
  EXPECT_FALSE(fs::exists(store::Store::damage_marker(db)));
  EXPECT_EQ(store_error(), std::nullopt);
  auto kept = await(store->get_draft(*draft));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_NE((*kept)->payload.find("keep me"), std::string::npos);
  EXPECT_EQ(core_logs.count({"the damaged database was set aside; the mail is synced anew", "1 drafts"}), 1u);

  sign_in();
  ASSERT_TRUE(run_until([&] {
    auto page = await(core->query_threads(ThreadQuery{kAccount, "inbox", std::nullopt, 500}));
    return page && page->items.size() == 200u;
  }));
}

// A damaged search index: the search that meets it fails and the status
// says the index is damaged, not the file; the next start builds the index
// anew from the mail it has, with the upgrade's progress, sets nothing
// aside and downloads nothing again.
TEST_F(StoreTrouble, ADamagedSearchIndexIsReportedThenBuiltAnewWithTheMailKept) {
  server_mail(0, 200);
  sign_in();
  ASSERT_TRUE(run_until([&] {
    auto page = await(core->query_threads(ThreadQuery{kAccount, "inbox", std::nullopt, 500}));
    return page && page->items.size() == 200u;
  }));
  core.reset();
  store.reset();
  settle();
  const fs::path db = dir.path() / "vantle.db";
  {
    auto c = store::test::raw_connection(db);
    store::test::exec(c, "UPDATE emails_fts_data SET block = x'00ff00ff00ff' WHERE id > 10");
  }

  auto reopened = Core::open(io.get_executor(), dir.path(), keychain);
  ASSERT_TRUE(reopened) << reopened.error().message();
  core = *reopened;
  store.emplace(core->store());
  auto found = await(core->search("bob", kAccount, std::nullopt, 500));
  ASSERT_FALSE(found);
  EXPECT_EQ(store_error(), (StoreProblem{"indexDamaged", "sqlite error: database disk image is malformed"}));
  EXPECT_FALSE(fs::exists(store::Store::damage_marker(db)));

  core.reset();
  store.reset();
  settle();
  EXPECT_TRUE(store::Store::upgrade_due(db));
  std::vector<int> heard;
  reopened = Core::open(io.get_executor(), dir.path(), keychain, [&](int percent) { heard.push_back(percent); });
  ASSERT_TRUE(reopened) << reopened.error().message();
  core = *reopened;
  store.emplace(core->store());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 100);
  EXPECT_EQ(store_error(), std::nullopt);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vantle.db.damaged-")) << e.path();
  // The mail is there before any sign-in, and found again.
  found = await(core->search("bob", kAccount, std::nullopt, 500));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->items.size(), 200u);
}

}  // namespace
}  // namespace vantle::core::test
