// The contact, calendar and event steps against the fake server and a real
// store: first and incremental passes, paging through capped and shifting
// query windows within the request limits, deletions both ways, the
// fall-back to a full fetch, and the capability gate of the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/steps_pim.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

class PimStepsTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;

  void SetUp() override {
    SyncFixture::SetUp();
    server_options.contacts = true;
    server_options.calendars = true;
  }
  void TearDown() override {
    events.reset();
    ctx.reset();
    SyncFixture::TearDown();
  }

  // For the next row of a table: a new store file, and the server's
  // switches back to where SetUp() left them (start() then starts both).
  void fresh_case() {
    events.reset();
    ctx.reset();
    client.reset();
    server.reset();
    run_for(20ms);
    auto opened = store::Store::open(dir.path() / ("case-" + std::to_string(++cases_) + ".db"));
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    server_options = {};
    server_options.contacts = true;
    server_options.calendars = true;
    seen_calls_ = 0;
  }

  void start(SyncConfig config = {}) {
    start_server();
    ctx = make_ctx(std::move(config));
    events.emplace(ctx->events.subscribe());
  }

  // The application's steps for mailboxes, contacts and calendars, as
  // default_sync_steps() registers them.
  SyncSteps pim_pass_steps() {
    SyncSteps steps;
    for (const SyncStep& s : default_sync_steps()->pass)
      if (s.name == "mailboxes" || s.name == "contact cards" || s.name == "calendars and events")
        steps.pass.push_back(s);
    EXPECT_EQ(steps.pass.size(), 3u);
    return steps;
  }
  std::expected<void, SyncError> pass(ObjectTypes types = ObjectTypes::all(), ObjectTypes full_resync = {}) {
    const SyncSteps steps = pim_pass_steps();
    return await(sync_pass(*ctx, types, steps, full_resync));
  }
  std::expected<void, SyncError> contacts(bool full_resync = false) {
    PassChanges changes;
    return await(sync_contacts(*ctx, changes, full_resync));
  }
  std::expected<void, SyncError> calendars(bool full_resync = false) {
    PassChanges changes;
    return await(sync_calendars(*ctx, changes, full_resync));
  }

  // Method names the server received since the last call.
  Ids calls() {
    auto all = server->api_method_calls();
    Ids fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_calls_), all.end());
    seen_calls_ = all.size();
    return fresh;
  }
  // The same without the mailbox step's calls.
  Ids pim_calls() {
    Ids out;
    for (auto& m : calls())
      if (!m.starts_with("Mailbox/")) out.push_back(std::move(m));
    return out;
  }
  std::size_t count_of(const Ids& calls, std::string_view method) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
  }

  Ids contact_ids() {
    auto listed = await(store->list_contacts(kAccount, std::nullopt));
    EXPECT_TRUE(listed) << listed.error().message();
    Ids ids;
    if (listed)
      for (const auto& c : *listed) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string contact_name(const std::string& id) {
    auto listed = await(store->list_contacts(kAccount, std::nullopt));
    for (const auto& c : *listed)
      if (c.id == id) return c.display_name;
    return {};
  }
  // The address book a stored card is in; empty when none.
  std::string contact_book(const std::string& id) {
    auto book = await(store->read([id](store::Connection& c) -> std::expected<std::string, store::StoreError> {
      auto st = c.prepare("SELECT address_book_id FROM contacts WHERE id = :id");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      auto v = st->bind(":id", id).next_value<std::optional<std::string>>();
      if (!v) return std::unexpected(store::StoreError(v.error()));
      return *v && **v ? ***v : std::string();
    }));
    EXPECT_TRUE(book) << book.error().message();
    return book ? *book : std::string();
  }
  Ids calendar_ids() {
    auto ids = await(store::stored_calendar_ids(*store, kAccount));
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : Ids{};
  }
  Ids event_ids() {
    auto ids = await(store::stored_event_ids(*store, kAccount));
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : Ids{};
  }
  // Events with an occurrence, as the agenda sees them.
  Ids agenda_ids() {
    auto listed = await(store->list_events({kAccount}, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(listed) << listed.error().message();
    std::set<std::string> ids;
    if (listed)
      for (const auto& e : *listed) ids.insert(e.id);
    return {ids.begin(), ids.end()};
  }
  Ids server_ids(const std::string& type) { return server->ids(type); }

  // A stored contact the server never had.
  void store_local_contact(const std::string& id) {
    store::ContactRow row;
    row.id = id;
    row.jscontact = R"({"@type":"Card"})";
    row.display_name = id;
    ASSERT_TRUE(await(store->upsert_contacts(kAccount, {row})));
  }

  void seed_account() {
    put_mailbox("m1", "Inbox", "inbox");
    server->put_address_book("ab-work", "Work");
    server->put_address_book("ab-home", "Home", true);
    server->put_contact_card("c1", "Ada Lovelace", {"ada@example.test"}, "ab-work");
    server->put_contact_card("c2", "Charles Babbage", {"cb@example.test", "charles@example.test"});
    server->put_contact_card("c3", "Grace Hopper", {}, "ab-home");
    server->put_calendar("cal-a", "Work", "#ff0000");
    server->put_calendar("cal-b", "Home");
    server->put_calendar_event("e1", "cal-a", "Stand-up", "2023-12-01T09:00:00");
    server->put_calendar_event("e2", "cal-b", "Dentist", "2024-01-15T14:30:00", "PT30M");
    server->put_calendar_event("e3", "cal-b", "Someday", std::nullopt);  // no occurrence
  }

  std::size_t seen_calls_ = 0;
  int cases_ = 0;
};

TEST_F(PimStepsTest, AFirstPassFetchesEveryContactCalendarAndEventAndStoresTheStates) {
  start();
  seed_account();
  ASSERT_TRUE(pass());

  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "c3"}));
  EXPECT_EQ(contact_name("c2"), "Charles Babbage");
  EXPECT_EQ(calendar_ids(), (Ids{"cal-a", "cal-b"}));
  EXPECT_EQ(event_ids(), (Ids{"e1", "e2", "e3"}));
  EXPECT_EQ(agenda_ids(), (Ids{"e1", "e2"}));
  for (auto [type, name] :
       {std::pair{ObjectType::ContactCard, "ContactCard"}, std::pair{ObjectType::Calendar, "Calendar"},
        std::pair{ObjectType::CalendarEvent, "CalendarEvent"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stored_state(type), server->state(name));
  }
  // The full fetches, each closed by one changes cycle from the state it
  // took; the calendars' single read is not.
  EXPECT_EQ(pim_calls(),
            (Ids{"ContactCard/get", "AddressBook/get", "ContactCard/query", "ContactCard/get", "ContactCard/changes",
                 "ContactCard/get", "ContactCard/get", "Calendar/get", "CalendarEvent/get", "CalendarEvent/query",
                 "CalendarEvent/get", "CalendarEvent/changes", "CalendarEvent/get", "CalendarEvent/get"}));
}

TEST_F(PimStepsTest, LaterPassesFollowTheChangesAndAnIdlePassAsksOnceForEachType) {
  start();
  seed_account();
  ASSERT_TRUE(pass());
  calls();

  ASSERT_TRUE(pass());
  EXPECT_EQ(pim_calls(),
            (Ids{"ContactCard/changes", "ContactCard/get", "ContactCard/get", "Calendar/changes", "Calendar/get",
                 "Calendar/get", "CalendarEvent/changes", "CalendarEvent/get", "CalendarEvent/get"}));

  server->put_contact_card("c2", "Charles B.", {"cb@example.test"});
  server->destroy("ContactCard", "c1");
  server->put_contact_card("c4", "Alan Turing", {"alan@example.test"});
  server->destroy("Calendar", "cal-a");
  server->put_calendar("cal-c", "Travel");
  server->destroy("CalendarEvent", "e3");  // the one without an occurrence
  server->put_calendar_event("e4", "cal-c", "Flight", "2024-02-01T07:00:00");
  ASSERT_TRUE(pass());

  EXPECT_EQ(contact_ids(), (Ids{"c2", "c3", "c4"}));
  EXPECT_EQ(contact_name("c2"), "Charles B.");
  EXPECT_EQ(calendar_ids(), (Ids{"cal-b", "cal-c"}));
  EXPECT_EQ(event_ids(), (Ids{"e1", "e2", "e4"}));
  const Ids made = calls();
  EXPECT_EQ(count_of(made, "ContactCard/query") + count_of(made, "CalendarEvent/query"), 0u);
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
  EXPECT_EQ(stored_state(ObjectType::CalendarEvent), server->state("CalendarEvent"));
}

TEST_F(PimStepsTest, MoreChangesThanOneCycleTakesAreFollowedCycleByCycle) {
  SyncConfig config;
  config.max_changes = 1;
  start(config);
  seed_account();
  ASSERT_TRUE(pass());
  calls();
  server->put_contact_card("c4", "Alan Turing");
  server->put_contact_card("c5", "Edsger Dijkstra");
  server->destroy("ContactCard", "c3");
  server->put_calendar_event("e4", "cal-a", "One", "2023-12-02T09:00:00");
  server->put_calendar_event("e5", "cal-a", "Two", "2023-12-03T09:00:00");

  ASSERT_TRUE(contacts());
  ASSERT_TRUE(calendars());
  const Ids made = calls();
  EXPECT_EQ(count_of(made, "ContactCard/changes"), 3u);
  EXPECT_EQ(count_of(made, "Calendar/changes"), 1u);
  EXPECT_EQ(count_of(made, "CalendarEvent/changes"), 2u);
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "c4", "c5"}));
  EXPECT_EQ(event_ids(), (Ids{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
}

// Full fetches of 23 cards and 23 events through windows the server cuts
// short, ids deleted between two windows (the anchor among them), and
// servers that take few ids per get and few calls per request: every object
// the server keeps is stored, nothing it keeps is deleted, and what it
// deleted or never had is gone locally.
TEST_F(PimStepsTest, FullFetchesPageThroughEveryWindowWithinTheServersLimits) {
  struct Case {
    const char* name;
    std::uint32_t query_cap;
    std::uint32_t max_objects_in_get;
    std::uint32_t max_calls_in_request;
    // Deleted on the server when the n-th window (0-based) is asked for;
    // "anchor" stands for the anchor of that window.
    std::size_t delete_at_window;
    Ids deleted;
  };
  const Case cases[] = {
      {"windows capped at 7", 7, 500, 16, 0, {}},
      {"ids before the anchor deleted between windows", 7, 500, 16, 2, {"x02", "x05", "x09"}},
      {"the anchor deleted between windows", 7, 500, 16, 1, {"anchor"}},
      {"the anchor and the id before it deleted", 7, 500, 16, 2, {"anchor", "x13"}},
      {"three ids per get, two calls per request", 1000, 3, 2, 0, {}},
      {"one id per get, one call per request", 5, 1, 1, 1, {"anchor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    server_options.max_query_limit = c.query_cap;
    server_options.max_objects_in_get = c.max_objects_in_get;
    server_options.max_calls_in_request = c.max_calls_in_request;
    start();
    for (int i = 0; i < 23; ++i) {
      const std::string n = (i < 9 ? "0" : "") + std::to_string(i + 1);
      server->put_contact_card("x" + n, "Card " + n);
      server->put_calendar_event("x" + n, "cal", "Event " + n, "2023-12-01T09:00:00");
    }
    server->put_calendar("cal", "Calendar");
    store_local_contact("gone");

    for (const std::string type : {"ContactCard", "CalendarEvent"}) {
      auto window = std::make_shared<std::size_t>(0);
      server->set_method(type + "/query", [this, type, window, &c](testing::MethodContext& m) {
        if ((*window)++ == c.delete_at_window)
          for (const auto& id : c.deleted) {
            const json::Value* anchor = m.args.find("anchor");
            server->destroy(type, id == "anchor" && anchor && anchor->if_string() ? *anchor->if_string() : id);
          }
        return server->standard_query(m, type);
      });
    }
    calls();
    ASSERT_TRUE(contacts());
    ASSERT_TRUE(calendars());
    const Ids made = calls();
    EXPECT_GE(count_of(made, "ContactCard/query"), c.query_cap < 23 ? 4u : 1u);
    EXPECT_EQ(contact_ids(), server_ids("ContactCard"));
    EXPECT_EQ(event_ids(), server_ids("CalendarEvent"));
    EXPECT_EQ(server_ids("ContactCard").size(), 23 - c.deleted.size());
    EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
    EXPECT_EQ(stored_state(ObjectType::CalendarEvent), server->state("CalendarEvent"));
  }
}

TEST_F(PimStepsTest, MoreCalendarsThanOneGetMayNameAreFetchedInChunks) {
  server_options.max_objects_in_get = 2;
  server_options.refuse_null_ids_over_limit = true;
  start();
  for (const char* id : {"cal-1", "cal-2", "cal-3", "cal-4", "cal-5"}) server->put_calendar(id, id);
  server->destroy("Calendar", "cal-4");
  calls();

  ASSERT_TRUE(calendars());
  EXPECT_EQ(calendar_ids(), (Ids{"cal-1", "cal-2", "cal-3", "cal-5"}));
  EXPECT_EQ(stored_state(ObjectType::Calendar), server->state("Calendar"));
  const Ids made = calls();
  // Listed by their changes from the empty state, two per call.
  EXPECT_GE(count_of(made, "Calendar/changes"), 2u);
  EXPECT_GE(count_of(made, "Calendar/get"), 3u);
}

// Address books only choose the book of cards that name none; more of
// them than one get may name are listed by their changes and fetched in
// chunks all the same, and the default one among them is found.
TEST_F(PimStepsTest, MoreAddressBooksThanOneGetMayNameAreFetchedInChunks) {
  server_options.max_objects_in_get = 2;
  server_options.refuse_null_ids_over_limit = true;
  start();
  for (const char* id : {"ab-1", "ab-2", "ab-3", "ab-4"}) server->put_address_book(id, id);
  server->put_address_book("ab-5", "Home", true);
  server->put_contact_card("c1", "Ada Lovelace");  // in no book
  calls();

  ASSERT_TRUE(contacts());
  EXPECT_EQ(contact_ids(), Ids{"c1"});
  EXPECT_EQ(contact_book("c1"), "ab-5");
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
  const Ids made = calls();
  EXPECT_GE(count_of(made, "AddressBook/changes"), 3u);  // five books, two per call
  EXPECT_EQ(count_of(made, "AddressBook/get"), 5u);      // refused, its state, then three chunks
}

// A server that ignores the anchor hands out the first window for ever: the
// listing stops there and the step keeps what it stored, deletes nothing and
// stores no state, so that the next pass fetches in full again.
TEST_F(PimStepsTest, AServerThatDoesNotPageFromTheAnchorKeepsWhatWasListedAndDeletesNothing) {
  server_options.max_query_limit = 2;
  start();
  for (const char* id : {"c1", "c2", "c3", "c4"}) server->put_contact_card(id, id);
  server->put_calendar("cal-a", "Work");
  for (const char* id : {"e1", "e2", "e3", "e9"}) server->put_calendar_event(id, "cal-a", id, "2024-01-15T14:30:00");
  ASSERT_TRUE(calendars());
  const std::optional<std::string> event_state = stored_state(ObjectType::CalendarEvent);
  ASSERT_TRUE(event_state);
  server->destroy("CalendarEvent", "e9");
  store_local_contact("local");
  const auto from_start = [this](const std::string& type) {
    server->set_method(type + "/query", [this, type](testing::MethodContext& m) {
      json::Object args = m.args;
      args.erase("anchor");  // always the first window
      testing::MethodContext first{m.server, args, m.account_id};
      return server->standard_query(first, type);
    });
  };
  from_start("ContactCard");
  from_start("CalendarEvent");

  ASSERT_TRUE(contacts());
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "local"}));
  EXPECT_EQ(stored_state(ObjectType::ContactCard), std::nullopt);
  ASSERT_TRUE(calendars(true));
  EXPECT_EQ(event_ids(), (Ids{"e1", "e2", "e3", "e9"}));
  EXPECT_EQ(stored_state(ObjectType::CalendarEvent), event_state);
  EXPECT_EQ(logs.count({"the window did not move past its anchor; the listing stops here"}), 2u);
  EXPECT_EQ(logs.count({"listed only in part; nothing deleted and no state stored"}), 2u);

  // A server that pages again: the next pass fetches the cards in full, and
  // the events follow on from the state they had.
  for (const std::string type : {"ContactCard", "CalendarEvent"})
    server->set_method(type + "/query",
                       [this, type](testing::MethodContext& m) { return server->standard_query(m, type); });
  ASSERT_TRUE(contacts());
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
  ASSERT_TRUE(calendars());
  EXPECT_EQ(event_ids(), (Ids{"e1", "e2", "e3"}));
}

TEST_F(PimStepsTest, AFailedPageKeepsThePagesBeforeItDeletesNothingAndStoresNoState) {
  server_options.max_objects_in_get = 2;
  server_options.max_calls_in_request = 1;
  start();
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) server->put_contact_card(id, id);
  store_local_contact("local");
  // Books, state, query, then the second page fails.
  server->fault_api_request(server->api_request_count() + 4, testing::Reply::text(500));
  ASSERT_FALSE(contacts());
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "local"}));
  EXPECT_EQ(stored_state(ObjectType::ContactCard), std::nullopt);

  ASSERT_TRUE(contacts());  // the next pass starts over
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "c3", "c4", "c5"}));
}

TEST_F(PimStepsTest, FullFetchesDeleteCalendarsAndEventsTheServerNoLongerHas) {
  start();
  seed_account();
  ASSERT_TRUE(calendars());
  ASSERT_EQ(agenda_ids(), (Ids{"e1", "e2"}));  // e3 is stored with no occurrence
  // Gone on the server while it forgot how to tell: only a full fetch can
  // find out.
  server->destroy("Calendar", "cal-a");
  server->destroy("CalendarEvent", "e1");
  server->destroy("CalendarEvent", "e3");
  server->put_calendar("cal-c", "Travel");
  server->put_calendar_event("e4", "cal-c", "Flight", "2024-02-01T07:00:00");
  server->truncate_change_log("Calendar");
  server->truncate_change_log("CalendarEvent");
  calls();

  ASSERT_TRUE(calendars());
  EXPECT_EQ(calendar_ids(), (Ids{"cal-b", "cal-c"}));
  EXPECT_EQ(event_ids(), (Ids{"e2", "e4"}));
  const Ids made = calls();
  EXPECT_EQ(count_of(made, "Calendar/get"), 3u);  // two with the refused changes call, one read of all
  EXPECT_EQ(count_of(made, "CalendarEvent/query"), 1u);
  EXPECT_EQ(stored_state(ObjectType::Calendar), server->state("Calendar"));
  EXPECT_EQ(stored_state(ObjectType::CalendarEvent), server->state("CalendarEvent"));
}

// A card or event the server still lists but whose copy does not read (an
// id of the wrong type) keeps its stored copy through a full fetch; one the
// server removed goes.
TEST_F(PimStepsTest, AFullFetchKeepsAListedObjectWhoseCopyDoesNotReadAndDeletesARemovedOne) {
  server_options.max_objects_in_get = 2;  // the unreadable ones in pages of their own and others'
  start();
  seed_account();
  ASSERT_TRUE(contacts());
  ASSERT_TRUE(calendars());
  ASSERT_EQ(contact_ids(), (Ids{"c1", "c2", "c3"}));
  ASSERT_EQ(event_ids(), (Ids{"e1", "e2", "e3"}));
  for (const auto& [type, id] : {std::pair<std::string, std::string>{"ContactCard", "c2"}, {"CalendarEvent", "e2"}}) {
    json::Object unreadable = *server->object(type, id);
    unreadable.insert_or_assign("id", 42);
    server->put_as_is(type, id, std::move(unreadable));
  }
  server->destroy("ContactCard", "c3");
  server->destroy("CalendarEvent", "e1");

  ASSERT_TRUE(contacts(true));
  ASSERT_TRUE(calendars(true));
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2"}));
  EXPECT_EQ(contact_name("c2"), "Charles Babbage");
  EXPECT_EQ(event_ids(), (Ids{"e2", "e3"}));
  EXPECT_EQ(agenda_ids(), (Ids{"e2"}));  // the stored copy with its occurrences
  EXPECT_EQ(logs.count({"listed objects did not read"}), 2u);
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
  EXPECT_EQ(stored_state(ObjectType::CalendarEvent), server->state("CalendarEvent"));
}

// A stored state the server cannot follow on from: one full fetch of that
// type, logged, after which the type follows changes again.
TEST_F(PimStepsTest, AStateTheServerCannotFollowLeadsToOneFullFetch) {
  struct Case {
    const char* name;
    const char* type;
    bool invalid_arguments;  // the server refuses the state as invalid instead
    const char* log;
    const char* full_fetch_call;   // a call of the full fetch …
    std::size_t full_fetch_calls;  // … and how many of it the pass makes
    std::size_t changes_calls;     // the refused one, and the one closing the fetch
  };
  const Case cases[] = {
      {"contacts", "ContactCard", false, "ContactCard/changes: cannotCalculateChanges; reconciling",
       "ContactCard/query", 1, 2},
      // Two gets ride along with the refused changes call; the third reads
      // every calendar, and no changes call follows it.
      {"calendars", "Calendar", false, "Calendar/changes: cannotCalculateChanges; reconciling", "Calendar/get", 3, 1},
      {"events", "CalendarEvent", false, "CalendarEvent/changes: cannotCalculateChanges; reconciling",
       "CalendarEvent/query", 1, 2},
      {"contacts, state refused", "ContactCard", true,
       "ContactCard/changes: stored state refused as invalid; reconciling", "ContactCard/query", 1, 2},
      {"events, state refused", "CalendarEvent", true,
       "CalendarEvent/changes: stored state refused as invalid; reconciling", "CalendarEvent/query", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    server_options.invalid_state_is_invalid_arguments = c.invalid_arguments;
    start();
    seed_account();
    ASSERT_TRUE(contacts());
    ASSERT_TRUE(calendars());
    const std::string type = c.type;
    const ObjectType object_type = type == "ContactCard" ? ObjectType::ContactCard
                                   : type == "Calendar"  ? ObjectType::Calendar
                                                         : ObjectType::CalendarEvent;
    if (type == "ContactCard") server->destroy("ContactCard", "c1");
    if (type == "Calendar") server->destroy("Calendar", "cal-a");
    if (type == "CalendarEvent") server->destroy("CalendarEvent", "e3");
    if (c.invalid_arguments)
      ASSERT_TRUE(await(store->put_sync_state(kAccount, object_type, "not-a-state", std::nullopt)));
    else
      server->truncate_change_log(type);
    calls();

    ASSERT_TRUE(type == "ContactCard" ? contacts() : calendars());
    EXPECT_EQ(logs.count({c.log, "account=" + kAccount}), 1u);
    const Ids made = calls();
    EXPECT_EQ(count_of(made, type + "/changes"), c.changes_calls);
    EXPECT_EQ(count_of(made, c.full_fetch_call), c.full_fetch_calls);
    EXPECT_EQ(contact_ids().size() + calendar_ids().size() + event_ids().size(), 7u);
    EXPECT_EQ(stored_state(object_type), server->state(type));
  }
}

// Asked to fetch contacts, or calendars with their events, in full, the
// step does so whatever state is stored: no changes call from it, stale
// local objects deleted, the server's states stored.
TEST_F(PimStepsTest, AFullResyncFetchesItsKindInFullWhateverIsStored) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    const char* first_call;
    Ids changes_calls;  // after the full fetches, in order
  } cases[] = {
      {"contacts", ObjectTypes::CONTACT_CARD, "ContactCard/get", {"ContactCard/changes"}},
      // The calendars' single read is not followed by changes.
      {"calendars and events", ObjectTypes::CALENDAR_EVENT, "Calendar/get", {"CalendarEvent/changes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    start();
    seed_account();
    ASSERT_TRUE(contacts());
    ASSERT_TRUE(calendars());
    for (ObjectType type : {ObjectType::ContactCard, ObjectType::Calendar, ObjectType::CalendarEvent})
      ASSERT_TRUE(await(store->put_sync_state(kAccount, type, "stale", std::nullopt)));
    store_local_contact("c9");
    server->destroy("Calendar", "cal-a");
    server->destroy("CalendarEvent", "e3");
    calls();

    ASSERT_TRUE(pass(ObjectTypes(), ObjectTypes(c.kind)));
    const Ids made = pim_calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), c.first_call);
    Ids changes;
    for (const auto& m : made)
      if (m.ends_with("/changes")) changes.push_back(m);
    EXPECT_EQ(changes, c.changes_calls);
    EXPECT_EQ(logs.count({"reconciling"}), 0u);
    if (c.kind == ObjectTypes::CONTACT_CARD) {
      EXPECT_EQ(contact_ids(), server_ids("ContactCard"));
      EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));
      EXPECT_EQ(stored_state(ObjectType::Calendar), "stale");  // not asked for
    } else {
      EXPECT_EQ(calendar_ids(), server_ids("Calendar"));
      EXPECT_EQ(event_ids(), server_ids("CalendarEvent"));
      EXPECT_EQ(stored_state(ObjectType::Calendar), server->state("Calendar"));
      EXPECT_EQ(stored_state(ObjectType::CalendarEvent), server->state("CalendarEvent"));
      EXPECT_EQ(stored_state(ObjectType::ContactCard), "stale");
    }
  }
}

TEST_F(PimStepsTest, AServerThatNeverCalculatesChangesGetsOneFullFetchAndTheStepFails) {
  start();
  seed_account();
  ASSERT_TRUE(contacts());
  server->set_method("ContactCard/changes",
                     [](testing::MethodContext&) { return testing::MethodResult::error("cannotCalculateChanges"); });
  calls();
  auto failed = contacts();
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().method(), nullptr);
  EXPECT_EQ(failed.error().method()->server()->error_type, "cannotCalculateChanges");
  const Ids made = calls();
  EXPECT_EQ(count_of(made, "ContactCard/query"), 1u);
  EXPECT_EQ(count_of(made, "ContactCard/changes"), 2u);
  EXPECT_EQ(logs.count({"ContactCard/changes: cannotCalculateChanges; reconciling"}), 1u);
  EXPECT_EQ(stored_state(ObjectType::ContactCard), server->state("ContactCard"));  // the full fetch's stays
}

TEST_F(PimStepsTest, OtherErrorsOfAChangesCallFailTheStepWithoutAFullFetch) {
  start();
  seed_account();
  ASSERT_TRUE(calendars());
  const std::optional<std::string> before = stored_state(ObjectType::CalendarEvent);
  for (const char* type : {"cannotcalculatechanges", "serverFail"}) {
    SCOPED_TRACE(type);
    server->set_method("Calendar/changes",
                       [type](testing::MethodContext&) { return testing::MethodResult::error(type); });
    calls();
    auto failed = calendars();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SyncError::Kind::Method);
    // No read of every calendar, and the events wait.
    EXPECT_EQ(calls(), (Ids{"Calendar/changes", "Calendar/get", "Calendar/get"}));
  }
  EXPECT_EQ(stored_state(ObjectType::CalendarEvent), before);
  EXPECT_EQ(logs.count({"reconciling"}), 0u);
}

TEST_F(PimStepsTest, WithoutTheCapabilitiesThePassSkipsTheStepsAndStillAnnouncesMail) {
  server_options.contacts = false;
  server_options.calendars = false;
  start();
  put_mailbox("m1", "Inbox", "inbox");
  ASSERT_TRUE(pass());
  EXPECT_EQ(pim_calls(), Ids{});
  EXPECT_EQ(logs.count({"account lacks the contacts capability; skipping ContactCard sync", "account=" + kAccount}),
            1u);
  EXPECT_EQ(logs.count({"account lacks the calendars capability; skipping Calendar/CalendarEvent sync",
                        "account=" + kAccount}),
            1u);
  const auto changed = mail_changes(drain(*events));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, Ids{"m1"});
}

TEST_F(PimStepsTest, APassThatAsksForMailOnlyLeavesContactsAndCalendarsAlone) {
  start();
  seed_account();
  ASSERT_TRUE(pass(ObjectTypes::mail()));
  EXPECT_EQ(pim_calls(), Ids{});
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::CONTACT_CARD)));
  EXPECT_EQ(contact_ids(), (Ids{"c1", "c2", "c3"}));
  EXPECT_TRUE(calendar_ids().empty());
}

}  // namespace
}  // namespace vantle::sync::test
