// The user's mail changes through the core against the fake JMAP server
// and the real store: the rights refusals (nothing changed or queued), a
// delete in and out of the trash with an e-mail in two mailboxes, moves
// that leave every other mailbox, spam both ways, and the accounts and
// sessions a change needs; and the tables of thread actions and of rights
// that the page's fixture back end answers too (tests/data/*_cases.json).
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <vantle/core/core.hpp>
#include <vantle/json/record.hpp>
#include <vantle/store/stored_ids.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

using Ids = std::vector<std::string>;
using sync::test::object_of;

// A change's answer without its value, for tables of changes.
template <class T>
asio::awaitable<std::expected<void, CoreError>> done(asio::awaitable<std::expected<T, CoreError>> change) {
  auto r = co_await std::move(change);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, CoreError>{};
}

constexpr const char* kAllRights =
    R"({"mayReadItems":true,"mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,)"
    R"("mayCreateChild":true,"mayRename":true,"mayDelete":true,"maySubmit":true})";

class CoreMutations : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    start_server();
    server_mailbox("inbox", "Inbox", 1, "inbox");
    server_mailbox("archive", "Archive", 2, "archive");
    server_mailbox("trash", "Trash", 3, "trash");
    server_mailbox("junk", "Junk", 4, "junk");
    server_mailbox("team", "Team", 5, std::nullopt);
  }

  void server_mailbox(const std::string& id, const std::string& name, int order, std::optional<std::string> role) {
    auto m = object_of(R"({"name":")" + name + R"(","sortOrder":)" + std::to_string(order) + R"(,"myRights":)" +
                       kAllRights + "}");
    if (role) m.insert_or_assign("role", *role);
    server->put("Mailbox", id, std::move(m));
  }

  // An e-mail and its thread on the server.
  void server_mail(const std::string& id, const std::string& thread, int minute, const Ids& mailboxes) {
    std::string boxes;
    for (const auto& m : mailboxes) boxes += (boxes.empty() ? "\"" : ",\"") + m + "\":true";
    char received[32];
    std::snprintf(received, sizeof received, "2026-03-01T10:%02d:00Z", minute);
    server->put("Email", id,
                object_of(R"({"blobId":"B)" + id + R"(","threadId":")" + thread + R"(","mailboxIds":{)" + boxes +
                          R"(},"keywords":{},"size":10,"receivedAt":")" + received + R"(","subject":"S )" + id +
                          R"(","from":[{"name":null,"email":"bob@example.test"}]})"));
    threads_[thread].push_back(id);
    json::Array members;
    for (const auto& e : threads_[thread]) members.emplace_back(e);
    json::Object t;
    t.insert_or_assign("emailIds", json::Value(std::move(members)));
    server->put("Thread", thread, std::move(t));
  }

  void go_online() {
    sign_in();
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
    ASSERT_EQ(pending().size(), 0u);
  }

  // Takes rights away in the local copy (what the checks read).
  void restrict_locally(const std::string& id, void (*take)(jmap::MailboxRights&)) {
    auto boxes = await(store->list_mailboxes(kAccount));
    ASSERT_TRUE(boxes);
    for (auto m : *boxes) {
      if (m.id != id) continue;
      take(m.my_rights);
      store::SyncBatch batch;
      batch.mailboxes.push_back(std::move(m));
      ASSERT_TRUE(await(store->apply_batch(kAccount, std::move(batch))));
    }
  }

  std::vector<store::PendingOp> pending() {
    auto ops = await(store->list_pending_ops(kAccount));
    EXPECT_TRUE(ops) << ops.error().message();
    return ops ? *ops : std::vector<store::PendingOp>{};
  }

  // Where each stored e-mail of the threads is: "e1:archive,trash".
  Ids where(Ids threads) {
    auto links = await(store::thread_email_links(*store, kAccount, std::move(threads)));
    EXPECT_TRUE(links);
    Ids out;
    if (links)
      for (const auto& l : *links) {
        std::string s = l.email_id + ":";
        for (std::size_t i = 0; i < l.mailbox_ids.size(); ++i) s += (i ? "," : "") + l.mailbox_ids[i];
        out.push_back(std::move(s));
      }
    return out;
  }

  // Where the server files each e-mail, as where() writes it.
  Ids server_where(const Ids& emails) {
    Ids out;
    for (const auto& id : emails) {
      auto e = server->object("Email", id);
      std::string s = id + ":";
      Ids boxes;
      if (e)
        if (const json::Value* m = e->find("mailboxIds"); m && m->if_object())
          for (const auto& [box, in] : *m->if_object())
            if (in.if_bool() && *in.if_bool()) boxes.push_back(box);
      std::sort(boxes.begin(), boxes.end());
      for (std::size_t i = 0; i < boxes.size(); ++i) s += (i ? "," : "") + boxes[i];
      out.push_back(std::move(s));
    }
    return out;
  }

  // The local copy and the server agree on `expected` once the queued
  // changes are pushed.
  void expect_everywhere(const Ids& expected) {
    EXPECT_EQ(where({"t1"}), expected);
    const Ids emails = {"e1", "e2", "e3", "e4", "e5"};
    EXPECT_TRUE(run_until([&] { return pending().empty() && server_where(emails) == expected; }))
        << fmt::format("{}", fmt::join(server_where(emails), " "));
  }

  std::map<std::string, Ids> threads_;
};

TEST_F(CoreMutations, EachMissingRightIsRefusedWithItsTextAndChangesNothing) {
  server_mail("e1", "t1", 1, {"inbox"});
  server_mail("e2", "t1", 2, {"team"});
  server_mail("e3", "t3", 3, {"inbox"});
  server_mail("e4", "t4", 4, {"trash"});
  go_online();
  const auto text = [](const char* action, const char* mailbox) {
    return fmt::format("cannot {} \"{}\": no permission in this shared mailbox", action, mailbox);
  };

  struct Case {
    const char* name;
    void (*take)(jmap::MailboxRights&);
    const char* mailbox;
    std::function<asio::awaitable<std::expected<void, CoreError>>(Core&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      // e1 is in the inbox, but its thread reaches into Team.
      {"mark read", [](jmap::MailboxRights& r) { r.may_set_seen = false; }, "team",
       [](Core& c) { return c.set_keywords(kAccount, {"e1"}, {"$seen"}, {}); },
       text("change message flags in", "Team")},
      {"flag", [](jmap::MailboxRights& r) { r.may_set_keywords = false; }, "team",
       [](Core& c) { return c.set_keywords(kAccount, {"e1"}, {}, {"$flagged"}); },
       text("change message flags in", "Team")},
      {"move into", [](jmap::MailboxRights& r) { r.may_add_items = false; }, "team",
       [](Core& c) { return done(c.move_threads(kAccount, {"t3"}, "team")); }, text("move messages into", "Team")},
      {"move out of", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "team",
       [](Core& c) { return done(c.move_threads(kAccount, {"t1"}, "archive")); }, text("move messages out of", "Team")},
      {"delete out of", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "team",
       [](Core& c) { return done(c.delete_threads(kAccount, {"t1"})); }, text("move messages out of", "Team")},
      {"delete from trash", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "trash",
       [](Core& c) { return done(c.delete_threads(kAccount, {"t4"}, "trash")); },
       text("delete messages from", "Trash")},
      {"spam keywords", [](jmap::MailboxRights& r) { r.may_set_keywords = false; }, "inbox",
       [](Core& c) { return done(c.set_spam(kAccount, {"t3"}, true, "inbox")); },
       text("change spam keywords in", "Inbox")},
      {"spam out of", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "inbox",
       [](Core& c) { return done(c.set_spam(kAccount, {"t3"}, true, "inbox")); },
       text("move messages out of", "Inbox")},
      {"spam into", [](jmap::MailboxRights& r) { r.may_add_items = false; }, "junk",
       [](Core& c) { return done(c.set_spam(kAccount, {"t3"}, true, "inbox")); }, text("move messages into", "Junk")},
      {"not spam out of junk", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "junk",
       [](Core& c) { return done(c.set_spam(kAccount, {"t3"}, false, "inbox")); },
       text("move messages out of", "Junk")},
      // A move from the inbox leaves Team; so does one from no mailbox.
      {"move from a mailbox out of another", [](jmap::MailboxRights& r) { r.may_remove_items = false; }, "team",
       [](Core& c) { return done(c.move_threads(kAccount, {"t1"}, "archive", "team")); },
       text("move messages out of", "Team")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restrict_locally(c.mailbox, c.take);
    const Ids before = where({"t1", "t3", "t4"});
    auto r = await(c.change(*core));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Forbidden);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(where({"t1", "t3", "t4"}), before);
    EXPECT_EQ(pending().size(), 0u);
    restrict_locally(c.mailbox, [](jmap::MailboxRights& r) { r = jmap::MailboxRights{}; });
  }

  // Marking read needs maySetSeen only, flagging maySetKeywords only.
  restrict_locally("team", [](jmap::MailboxRights& r) { r.may_set_keywords = false; });
  EXPECT_TRUE(await(core->set_keywords(kAccount, {"e1"}, {"$seen"}, {})));
  EXPECT_FALSE(await(core->set_keywords(kAccount, {"e1"}, {"$seen", "$flagged"}, {})));
  // A message whose thread stays out of Team may be flagged.
  EXPECT_TRUE(await(core->set_keywords(kAccount, {"e3"}, {"$flagged"}, {})));
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(CoreMutations, DeletingInTheTrashDestroysOnlyWhatIsNowhereElse) {
  // t1 is in the trash: e1 only there, e2 there and in the archive, e3
  // only in the inbox. t2 is not: e4 in the inbox, e5 in the inbox and
  // the archive.
  server_mail("e1", "t1", 1, {"trash"});
  server_mail("e2", "t1", 2, {"trash", "archive"});
  server_mail("e3", "t1", 3, {"inbox"});
  server_mail("e4", "t2", 4, {"inbox"});
  server_mail("e5", "t2", 5, {"inbox", "archive"});
  go_online();
  auto rx = core->subscribe();

  auto deleted = await(core->delete_threads(kAccount, {"t1", "t2", "t1", "unknown"}, "trash"));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->changed, 2u);
  EXPECT_EQ(deleted->unchanged,
            (std::vector<UnchangedThread>{{"t2", "not in Trash"}, {"unknown", "not in the local copy"}}));
  EXPECT_EQ(deleted->undo, MoveUndo{});
  EXPECT_EQ(where({"t1"}), (Ids{"e2:archive", "e3:inbox"}));
  EXPECT_EQ(where({"t2"}), (Ids{"e4:inbox", "e5:archive,inbox"}));
  const auto ops = pending();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(std::get<store::DestroyOp>(ops[0].kind.op).email_ids, Ids{"e1"});
  EXPECT_EQ(std::get<store::MoveOp>(ops[1].kind.op), (store::MoveOp{{"e2"}, "trash", "archive"}));
  EXPECT_EQ(core_logs.count({"mutation targets unknown thread; skipped", "thread=unknown"}), 1u);
  // Announced for every mailbox (the first pass may still announce its own).
  bool announced = false;
  for (const auto& e : drain(rx))
    if (const auto* s = e.as_sync())
      if (const auto* m = s->as<sync::SyncEvent::MailChanged>())
        announced = announced ||
                    std::find(m->mailbox_ids.begin(), m->mailbox_ids.end(), "team") != m->mailbox_ids.end();
  EXPECT_TRUE(announced);

  // Anywhere but the trash a delete never destroys, from a search result
  // neither: t2 goes to the trash, and only a delete there destroys it.
  auto searched = await(core->delete_threads(kAccount, {"t2"}));
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->changed, 2u);
  EXPECT_EQ(searched->undo.emails, (std::vector<PriorMailboxes>{{"e4", {"inbox"}}, {"e5", {"archive", "inbox"}}}));
  EXPECT_EQ(where({"t2"}), (Ids{"e4:trash", "e5:trash"}));
  auto again = await(core->delete_threads(kAccount, {"t2"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changed, 0u);
  EXPECT_EQ(again->unchanged, (std::vector<UnchangedThread>{{"t2", "already in Trash"}}));
  EXPECT_EQ(where({"t2"}), (Ids{"e4:trash", "e5:trash"}));
  auto destroyed = await(core->delete_threads(kAccount, {"t2"}, "trash"));
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->changed, 2u);
  EXPECT_EQ(where({"t2"}), Ids{});
}

// The tables of cases the page's fixture back end runs too.
struct ActionCase {
  std::string name;
  std::string action;  // read, flag (the first message's keywords); move, delete, spam, unspam
  std::optional<std::string> from;
  std::optional<std::string> to;
  Ids thread;
  // thread_action_cases.json
  Ids after;
  std::size_t changed = 0;
  std::optional<std::string> unchanged;
  // rights_cases.json
  std::string restricted;
  std::string take;
  std::optional<std::string> refusal;
};
constexpr auto json_record(std::type_identity<ActionCase>) {
  using C = ActionCase;
  using json::field;
  return json::record("ActionCase", field("name", &C::name), field("action", &C::action), field("from", &C::from),
                      field("to", &C::to), field("thread", &C::thread), field("after", &C::after, json::defaulted),
                      field("changed", &C::changed, json::defaulted), field("unchanged", &C::unchanged),
                      field("restricted", &C::restricted, json::defaulted), field("take", &C::take, json::defaulted),
                      field("refusal", &C::refusal));
}
struct ActionTable {
  std::vector<ActionCase> cases;
};
constexpr auto json_record(std::type_identity<ActionTable>) {
  return json::record("ActionTable", json::field("cases", &ActionTable::cases));
}

class CoreActionTable : public CoreMutations {
 protected:
  // Reads the table, and puts each case's thread "c<i>" (of e-mails
  // "c<i>e<j>") on the server beside the mailboxes the tables name.
  void load(const std::string& file) {
    std::ifstream in(std::string(VANTLE_CORE_TEST_DATA) + "/" + file);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    auto table = json::deserialize_record_from_text<ActionTable>(text.str());
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_GE(table->cases.size(), 10u);
    cases = std::move(table->cases);
    server_mailbox("drafts", "Drafts", 6, "drafts");
    server_mailbox("sent", "Sent", 7, "sent");
    server_mailbox("projects", "Projects", 8, std::nullopt);
    for (std::size_t i = 0; i < cases.size(); ++i)
      for (std::size_t j = 0; j < cases[i].thread.size(); ++j)
        server_mail(email(i, j), thread(i), static_cast<int>((i * 7 + j) % 60), {cases[i].thread[j]});
    go_online();
  }

  static std::string thread(std::size_t i) { return fmt::format("c{}", i); }
  static std::string email(std::size_t i, std::size_t j) { return fmt::format("c{}e{}", i, j); }

  // The arguments are made before the calls: g++ 12 takes no array
  // (kAccount) into a coroutine's frame.
  asio::awaitable<std::expected<ThreadsChanged, CoreError>> act(std::size_t i) {
    const ActionCase& c = cases[i];
    const std::string account = kAccount;
    if (c.action == "read" || c.action == "flag") {
      Ids emails{email(i, 0)};
      Ids add{c.action == "read" ? "$seen" : "$flagged"};
      auto r = co_await core->set_keywords(account, std::move(emails), std::move(add), Ids{});
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return ThreadsChanged{};
    }
    Ids threads{thread(i)};
    if (c.action == "move")
      co_return co_await core->move_threads(account, std::move(threads), c.to.value_or(""), c.from);
    if (c.action == "delete") co_return co_await core->delete_threads(account, std::move(threads), c.from);
    co_return co_await core->set_spam(account, std::move(threads), c.action == "spam", c.from.value_or(""));
  }

  std::vector<ActionCase> cases;
};

TEST_F(CoreActionTable, ThreadActionsTakeWhatTheSharedTableSays) {
  load("thread_action_cases.json");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ActionCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = await(act(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->changed, c.changed);
    const std::vector<UnchangedThread> unchanged = c.unchanged ? std::vector<UnchangedThread>{{thread(i), *c.unchanged}}
                                                               : std::vector<UnchangedThread>{};
    EXPECT_EQ(r->unchanged, unchanged);
    Ids expected;
    for (std::size_t j = 0; j < c.after.size(); ++j)
      if (c.after[j] != "gone") expected.push_back(email(i, j) + ":" + c.after[j]);
    Ids now = where({thread(i)});
    std::sort(expected.begin(), expected.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected);
  }
}

TEST_F(CoreActionTable, EachMissingRightRefusesWhatTheSharedTableSays) {
  load("rights_cases.json");
  using Right = bool jmap::MailboxRights::*;
  const std::map<std::string, Right> rights{{"maySetSeen", &jmap::MailboxRights::may_set_seen},
                                            {"maySetKeywords", &jmap::MailboxRights::may_set_keywords},
                                            {"mayAddItems", &jmap::MailboxRights::may_add_items},
                                            {"mayRemoveItems", &jmap::MailboxRights::may_remove_items}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ActionCase& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rights.contains(c.take)) << c.take;
    static Right taken;
    taken = rights.at(c.take);
    restrict_locally(c.restricted, [](jmap::MailboxRights& r) { r.*taken = false; });
    const Ids before = where({thread(i)});
    const std::size_t queued = pending().size();
    auto r = await(act(i));
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Forbidden);
      EXPECT_EQ(r.error().message(), *c.refusal);
      EXPECT_EQ(where({thread(i)}), before);
      EXPECT_EQ(pending().size(), queued);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    restrict_locally(c.restricted, [](jmap::MailboxRights& r) { r = jmap::MailboxRights{}; });
  }
}

TEST_F(CoreMutations, AMoveLeavesEveryOtherMailboxAndSpamGoesBothWays) {
  server_mail("e1", "t1", 1, {"inbox", "team"});
  server_mail("e2", "t1", 2, {"archive"});
  server_mail("e3", "t3", 3, {"inbox"});
  go_online();

  auto moved = await(core->move_threads(kAccount, {"t1"}, "archive"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->changed, 1u);
  EXPECT_EQ(moved->unchanged, std::vector<UnchangedThread>{});
  EXPECT_EQ(where({"t1"}), (Ids{"e1:archive", "e2:archive"}));
  auto ops = pending();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(std::get<store::MoveOp>(ops[0].kind.op), (store::MoveOp{{"e1"}, "inbox", "archive", {"t1"}}));
  EXPECT_EQ(std::get<store::MoveOp>(ops[1].kind.op), (store::MoveOp{{"e1"}, "team", "archive", {"t1"}}));

  auto filed = await(core->set_spam(kAccount, {"t3", "t1"}, true, "inbox"));
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->changed, 1u);
  EXPECT_EQ(filed->unchanged, (std::vector<UnchangedThread>{{"t1", "not in Inbox"}}));
  EXPECT_EQ(where({"t3"}), Ids{"e3:junk"});
  ASSERT_TRUE(await(core->set_spam(kAccount, {"t3"}, false, "inbox")));
  EXPECT_EQ(where({"t3"}), Ids{"e3:inbox"});
  ops = pending();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(std::get<store::SpamOp>(ops[2].kind.op), (store::SpamOp{{"e3"}, "inbox", true}));
  EXPECT_EQ(std::get<store::SpamOp>(ops[3].kind.op), (store::SpamOp{{"e3"}, "inbox", false}));
  auto message = await(core->get_message(kAccount, "e3"));
  ASSERT_TRUE(message);

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::expected<void, CoreError>>(Core&)> change;
    std::string text;
  };
  const Case refused[] = {
      {"unknown target", [](Core& c) { return done(c.move_threads(kAccount, {"t1"}, "nowhere")); },
       "unknown target mailbox nowhere"},
      {"unknown from", [](Core& c) { return done(c.set_spam(kAccount, {"t1"}, true, "nowhere")); },
       "unknown mailbox nowhere"},
      {"unknown account", [](Core& c) { return c.set_keywords("nobody", {"e1"}, {"$seen"}, {}); }, "not found"},
      {"unknown account move", [](Core& c) { return done(c.move_threads("nobody", {"t1"}, "archive")); }, "not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = await(c.change(*core));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(pending().size(), 4u);
  auto other = await(store->list_pending_ops("nobody"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // An account without a trash or a junk mailbox.
  ASSERT_TRUE(await(store->upsert_account(store::Account{"bare", "Bare", false, false})));
  auto no_trash = await(core->delete_threads("bare", {"t1"}));
  ASSERT_FALSE(no_trash);
  EXPECT_EQ(no_trash.error().message(), "account bare has no trash mailbox");
  auto no_junk = await(core->set_spam("bare", {"t1"}, true, "inbox"));
  ASSERT_FALSE(no_junk);
  EXPECT_EQ(no_junk.error().message(), "account bare has no junk mailbox — cannot change spam state");
}

TEST_F(CoreMutations, KeywordsTakeEachIdOnceAndOnlyKeywordsOfTheJmapForm) {
  server_mail("e1", "t1", 1, {"inbox"});
  server_mail("e2", "t2", 2, {"inbox"});
  go_online();
  // Thousands of copies of one id: one e-mail, one entry, written once.
  Ids ids(8000, "e1");
  ids.push_back("e2");
  ids.push_back("e1");
  ASSERT_TRUE(await(core->set_keywords(kAccount, ids, {"$flagged", "work", "$flagged"}, {})));
  auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, (store::PendingOpKind{store::KeywordsOp{{"e1", "e2"}, {"$flagged", "work"}, {}}}));

  const std::string form = "a keyword is 1 to 255 visible ASCII characters, none of ( ) { ] % * \" \\";
  struct Case {
    std::string keyword;
    std::string text;
  };
  const Case refused[] = {
      {"", "invalid keyword of 0 bytes: " + form},
      {"two words", "invalid keyword `two words`: " + form},
      {std::string("nul\0", 4), "invalid keyword of 4 bytes: " + form},
      {"tab\t", "invalid keyword of 4 bytes: " + form},
      {"caf\xC3\xA9", "invalid keyword of 5 bytes: " + form},
      {std::string(256, 'k'), "invalid keyword of 256 bytes: " + form},
      {std::string(1 << 20, 'k'), "invalid keyword of 1048576 bytes: " + form},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    auto added = await(core->set_keywords(kAccount, {"e1"}, {"$seen", c.keyword}, {}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(added.error().message(), c.text);
    auto removed = await(core->set_keywords(kAccount, {"e1"}, {}, {c.keyword}));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), c.text);
  }
  for (const char* special : {"(", ")", "{", "]", "%", "*", "\"", "\\"}) {
    SCOPED_TRACE(special);
    auto r = await(core->set_keywords(kAccount, {"e1"}, {std::string("a") + special}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid keyword `a") + special + "`: " + form);
  }
  // Nothing refused was queued: what is left is the entry queued above, or
  // nothing once the engine has pushed it (its debounce is real time, which
  // the megabyte keywords can outlast on a busy machine).
  const auto left = pending();
  EXPECT_LE(left.size(), 1u) << "nothing refused was queued";
  for (const auto& op : left)
    EXPECT_EQ(op.kind, (store::PendingOpKind{store::KeywordsOp{{"e1", "e2"}, {"$flagged", "work"}, {}}}));
  // The longest and the other visible characters are keywords.
  EXPECT_TRUE(
      await(core->set_keywords(kAccount, {"e1"}, {std::string(255, 'k'), "$Label-1_[x}!#&'+,./:;<=>?@^`|~"}, {})));
}

// The owner's thread: e1 received in the inbox, e2 the owner's reply (only
// in Sent), e3 in the inbox and Team, e4 in the inbox and Sent (a message
// to oneself), e5 deleted earlier. An action taken in the inbox takes what
// is in the inbox; its undo puts every message back where it was, locally
// and on the server.
TEST_F(CoreMutations, AThreadActionTakesWhatIsInItsMailboxAndTheUndoPutsEveryMessageBack) {
  server_mailbox("sent", "Sent", 6, "sent");
  server_mailbox("drafts", "Drafts", 7, "drafts");
  server_mail("e1", "t1", 1, {"inbox"});
  server_mail("e2", "t1", 2, {"sent"});
  server_mail("e3", "t1", 3, {"inbox", "team"});
  server_mail("e4", "t1", 4, {"inbox", "sent"});
  server_mail("e5", "t1", 5, {"trash"});
  go_online();
  const Ids before = {"e1:inbox", "e2:sent", "e3:inbox,team", "e4:inbox,sent", "e5:trash"};
  ASSERT_EQ(where({"t1"}), before);

  auto archived = await(core->move_threads(kAccount, {"t1"}, "archive", "inbox"));
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(archived->changed, 3u);
  EXPECT_EQ(archived->undo.emails,
            (std::vector<PriorMailboxes>{{"e1", {"inbox"}}, {"e3", {"inbox", "team"}}, {"e4", {"inbox", "sent"}}}));
  expect_everywhere({"e1:archive", "e2:sent", "e3:archive,team", "e4:archive,sent", "e5:trash"});
  auto restored = await(core->restore_mailboxes(kAccount, archived->undo));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (Restored{3, {}}));
  expect_everywhere(before);
  // The same undo again changes nothing, queues nothing and says so.
  restored = await(core->restore_mailboxes(kAccount, archived->undo));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->restored, 0u);
  EXPECT_EQ(restored->skipped,
            (std::vector<SkippedEmail>{
                {"e1", "already where it was"}, {"e3", "already where it was"}, {"e4", "already where it was"}}));
  EXPECT_TRUE(pending().empty());

  // From a search result, with no mailbox to act in: out of every mailbox
  // but Sent, Drafts, Trash and Junk, so archiving the conversation does
  // not bring back the message the user deleted from it.
  auto searched = await(core->move_threads(kAccount, {"t1"}, "archive"));
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->changed, 3u);
  expect_everywhere({"e1:archive", "e2:sent", "e3:archive", "e4:archive,sent", "e5:trash"});
  ASSERT_TRUE(await(core->restore_mailboxes(kAccount, searched->undo)));
  expect_everywhere(before);

  // A delete from the inbox moves the inbox's messages to the trash and
  // destroys nothing, though one of the thread's is in the trash already.
  auto trashed = await(core->delete_threads(kAccount, {"t1"}, "inbox"));
  ASSERT_TRUE(trashed);
  expect_everywhere({"e1:trash", "e2:sent", "e3:team,trash", "e4:sent,trash", "e5:trash"});
  ASSERT_TRUE(await(core->restore_mailboxes(kAccount, trashed->undo)));
  expect_everywhere(before);
  // From a search result, the same, Sent's copies staying in Sent.
  trashed = await(core->delete_threads(kAccount, {"t1"}));
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->changed, 3u);
  expect_everywhere({"e1:trash", "e2:sent", "e3:trash", "e4:sent,trash", "e5:trash"});
  ASSERT_TRUE(await(core->restore_mailboxes(kAccount, trashed->undo)));
  expect_everywhere(before);

  // Spam from the inbox, and back: the reply stays in Sent, and Team's copy
  // in Team (whose missing right then does not matter).
  restrict_locally("team", [](jmap::MailboxRights& r) { r.may_remove_items = false; });
  ASSERT_TRUE(await(core->set_spam(kAccount, {"t1"}, true, "inbox")));
  expect_everywhere({"e1:junk", "e2:sent", "e3:junk,team", "e4:junk,sent", "e5:trash"});
  ASSERT_TRUE(await(core->set_spam(kAccount, {"t1"}, false, "inbox")));
  expect_everywhere(before);

  // An undo needs the rights of a move: out of where the messages are now,
  // into where they were. Mailboxes the account no longer has are left out.
  auto again = await(core->move_threads(kAccount, {"t1"}, "archive", "inbox"));
  ASSERT_TRUE(again);
  const Ids archived_again = where({"t1"});
  restrict_locally("archive", [](jmap::MailboxRights& r) { r.may_remove_items = false; });
  auto refused = await(core->restore_mailboxes(kAccount, again->undo));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot move messages out of \"Archive\": no permission in this shared mailbox");
  EXPECT_EQ(where({"t1"}), archived_again);
  restrict_locally("archive", [](jmap::MailboxRights& r) { r = jmap::MailboxRights{}; });
  MoveUndo odd = again->undo;
  odd.emails.push_back({"e2", {"gone"}});        // nowhere it could go: e2 stays in Sent
  odd.emails.push_back({"nowhere", {"inbox"}});  // not stored
  odd.emails.push_back({"e1", {"trash"}});       // named twice: the first entry counts
  odd.emails[0].mailbox_ids.push_back("gone");
  restored = await(core->restore_mailboxes(kAccount, odd));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (Restored{3,
                                 {{"e2", "its mailboxes no longer exist"},
                                  {"nowhere", "not in the local copy"},
                                  {"e1", "named more than once"}}}));
  expect_everywhere(before);

  // Nothing to do, and why: a thread only in Sent and Drafts, one already
  // in the target, one not in the mailbox named.
  server_mail("d1", "t7", 7, {"drafts"});
  server_mail("s1", "t7", 8, {"sent"});
  server_mail("a1", "t8", 9, {"archive"});
  ASSERT_TRUE(run_until([&] { return where({"t7", "t8"}).size() == 3; }));
  auto idle = await(core->move_threads(kAccount, {"t7", "t8", "t7"}, "archive"));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->changed, 0u);
  EXPECT_EQ(idle->unchanged,
            (std::vector<UnchangedThread>{{"t7", "only in Sent and Drafts"}, {"t8", "already in Archive"}}));
  EXPECT_EQ(idle->undo, MoveUndo{});
  idle = await(core->move_threads(kAccount, {"t8"}, "trash", "inbox"));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->unchanged, (std::vector<UnchangedThread>{{"t8", "not in Inbox"}}));
  EXPECT_TRUE(pending().empty());
  // An undo of nothing is nothing, and needs no live session.
  restored = await(core->restore_mailboxes(kAccount, MoveUndo{}));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, Restored{});
}

// Undo of a move out of a folder that another device then deleted: the
// restore must never reach the server, which would delete the mail as being
// in no mailbox; the mail stays where the move put it, and the user is told.
TEST_F(CoreMutations, AnUndoIntoAFolderDeletedElsewhereKeepsTheMailAndSaysSo) {
  server_mail("e1", "t1", 1, {"team"});
  server_mail("e2", "t2", 2, {"team"});
  go_online();
  auto moved = await(core->move_threads(kAccount, {"t1", "t2"}, "archive", "team"));
  ASSERT_TRUE(moved);
  // A push in flight is no longer listed: wait for the server's answer too.
  ASSERT_TRUE(run_until([&] {
    return pending().empty() && server_where({"e1", "e2"}) == Ids{"e1:archive", "e2:archive"};
  }));
  auto rx = core->subscribe();
  server->destroy_mailbox("team");

  auto restored = await(core->restore_mailboxes(kAccount, moved->undo));
  ASSERT_TRUE(restored) << restored.error().message();
  std::optional<std::string> told;
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : drain(rx))
      if (const auto* s = e.as_sync())
        if (const auto* r = s->as<sync::SyncEvent::OpRejected>()) told = r->description;
    return told.has_value() && pending().empty();
  }));
  EXPECT_EQ(*told, R"(the folder "Team" no longer exists; 2 messages stay where they were)");
  EXPECT_EQ(server_where({"e1", "e2"}), (Ids{"e1:archive", "e2:archive"}));
  EXPECT_TRUE(run_until([&] { return where({"t1", "t2"}) == Ids{"e1:archive", "e2:archive"}; }));
}

// A change the store cannot write is the store's failure, in its own words,
// on every kind of change, and leaves the local copy as it was.
TEST_F(CoreMutations, AChangeTheStoreCannotWriteFailsAsAStoreErrorOnEveryPath) {
  server_mail("e1", "t1", 1, {"inbox"});
  server_mail("e2", "t2", 2, {"inbox"});
  go_online();
  auto moved = await(core->move_threads(kAccount, {"t2"}, "archive"));
  ASSERT_TRUE(moved);
  const MoveUndo undo = moved->undo;
  // Every change queues its operation: refusing that refuses the change.
  refuse_inserts("pending_ops", "no room for the change");
  const std::size_t queued = pending().size();

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::expected<void, CoreError>>(Core&)> change;
  };
  const Case cases[] = {
      {"keywords", [](Core& c) { return c.set_keywords(kAccount, {"e1"}, {"$seen"}, {}); }},
      {"move", [](Core& c) { return done(c.move_threads(kAccount, {"t1"}, "archive")); }},
      {"delete", [](Core& c) { return done(c.delete_threads(kAccount, {"t1"})); }},
      {"spam", [](Core& c) { return done(c.set_spam(kAccount, {"t1"}, true, "inbox")); }},
      {"undo", [undo](Core& c) { return done(c.restore_mailboxes(kAccount, undo)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = await(c.change(*core));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Store);
    EXPECT_EQ(r.error().message(), "sqlite error: no room for the change");
  }
  EXPECT_EQ(where({"t1", "t2"}), (Ids{"e1:inbox", "e2:archive"}));
  EXPECT_EQ(pending().size(), queued);
  auto message = await(core->get_message(kAccount, "e1"));
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->is_seen);
}

TEST_F(CoreMutations, ChangesNeedTheLiveSessionExceptAnEmptyOne) {
  server_mail("e1", "t1", 1, {"inbox"});
  EXPECT_TRUE(await(core->set_keywords(kAccount, {}, {"$seen"}, {})));
  auto offline = await(core->set_keywords(kAccount, {"e1"}, {"$seen"}, {}));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "no account is configured");
  auto move = await(core->move_threads(kAccount, {"t1"}, "archive"));
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().kind(), CoreError::Kind::NoAccount);

  go_online();
  // A change with nothing to add or remove needs no right and is queued.
  restrict_locally("inbox", [](jmap::MailboxRights& r) {
    r = jmap::MailboxRights{false, false, false, false, false, false, false, false, false};
  });
  EXPECT_TRUE(await(core->set_keywords(kAccount, {"e1"}, {}, {})));
  EXPECT_EQ(pending().size(), 1u);
  // The agent tools' id lists: each id once, in the order given, split by
  // what the local copy holds.
  auto threads = await(core->known_threads(kAccount, {"nope", "t1", "t1", "nope", "t9"}));
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->known, Ids{"t1"});
  EXPECT_EQ(threads->unknown, (Ids{"nope", "t9"}));
  auto emails = await(core->known_emails(kAccount, {"e1", "x", "e1", "x"}));
  ASSERT_TRUE(emails);
  EXPECT_EQ(emails->known, Ids{"e1"});
  EXPECT_EQ(emails->unknown, Ids{"x"});
}

}  // namespace
}  // namespace vantle::core::test
