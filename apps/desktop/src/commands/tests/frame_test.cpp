// The command frame: every name of the table, the frame's own texts for
// missing, ill-typed and bytes arguments, and the dispatch of unknown names.
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vantle/json/text.hpp>
#include <vantle/mcp/manager.hpp>

#include "commands/handlers.hpp"
#include "commands/replies.hpp"
#include "commands_fixture.hpp"

namespace vantle::desktop::test {
namespace {

// A row is made only of a need and a handler that takes its handle.
template <Needs N, auto H>
concept RowCompiles = requires {
  typename std::integral_constant<int, (Command{"x", N, H}, 0)>;
};
// RowCompiles builds a Command inside a template argument, so the row must be a constant
// expression; the comma drops it and leaves 0 as the value. A need that does not fit its handler
// makes the concept false instead of stopping the build, which lets the mismatches be asserted
// too.
static_assert(RowCompiles<Needs::core, &commands::list_accounts>);
static_assert(!RowCompiles<Needs::agent_access, &commands::list_accounts>);
// A handler that takes a handle cannot be listed as needing nothing.
static_assert(!RowCompiles<Needs::nothing, &commands::list_accounts>);
static_assert(RowCompiles<Needs::agent_access, &commands::mcp_status>);
static_assert(!RowCompiles<Needs::core, &commands::mcp_status>);
static_assert(RowCompiles<Needs::nothing, &commands::search_plain_words>);
// The reverse also holds: a handler that takes only the call cannot claim a need.
static_assert(!RowCompiles<Needs::shell, &commands::search_plain_words>);

// How a command reads its first argument.
enum class First { none, text, record, optional_record, any };

// One command's row for the tests that run over the whole table. `first` selects which answers are
// expected to bad payloads; with First::none, `key` and `expected` are empty because nothing is
// read.
struct Case {
  std::string name;
  First first;
  std::string key;       // the first key read
  std::string expected;  // what its reader expects ("a string", "struct ThreadQuery")
  std::string valid;     // a payload that passes argument reading
};

// Built once and shared by the tests. A new command needs a row here, or a name in kShellRows, or
// the table test fails. The `valid` payloads need only get through argument reading; the command
// may still fail afterwards, as with an account "nope" that does not exist.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"list_accounts", First::none, "", "", "{}"},
      {"remove_account", First::text, "accountId", "a string", R"({"accountId":"nope"})"},
      {"sign_out", First::none, "", "", "{}"},
      {"list_mailboxes", First::text, "accountId", "a string", R"({"accountId":"a"})"},
      {"get_sync_status", First::none, "", "", "{}"},
      {"get_unsent_work", First::none, "", "", "{}"},
      {"reconnect", First::none, "", "", "{}"},
      {"get_sign_in_identity", First::none, "", "", "{}"},
      {"discover_login_methods", First::text, "host", "a string", R"({"host":""})"},
      {"login_password", First::record, "args", "struct LoginPasswordArgs",
       R"({"args":{"host":"","email":"e","password":"p"}})"},
      {"resend_mfa_code", First::record, "args", "struct ResendMfaCodeArgs", R"({"args":{"host":"","mfaToken":"t"}})"},
      {"verify_mfa_code", First::record, "args", "struct VerifyMfaCodeArgs",
       R"({"args":{"host":"","mfaToken":"t","code":"1"}})"},
      {"login_oidc", First::record, "args", "struct LoginOidcArgs", R"({"args":{"host":"","provider":"p"}})"},
      {"query_threads", First::record, "q", "struct ThreadQuery",
       R"({"q":{"accountId":"a","mailboxId":"m","limit":5}})"},
      {"get_thread", First::text, "accountId", "a string", R"({"accountId":"a","threadId":"t"})"},
      {"get_message_body", First::text, "accountId", "a string", R"({"accountId":"a","emailId":"e"})"},
      {"search", First::record, "q", "struct SearchQuery", R"({"q":{"query":"","limit":5}})"},
      {"search_plain_words", First::text, "query", "a string", R"({"query":""})"},
      {"set_keywords", First::record, "p", "struct SetKeywordsArgs",
       R"({"p":{"accountId":"a","emailIds":[],"add":[],"remove":[]}})"},
      {"move_threads", First::record, "p", "struct MoveThreadsArgs",
       R"({"p":{"accountId":"a","threadIds":[],"toMailboxId":"m"}})"},
      {"delete_threads", First::record, "p", "struct DeleteThreadsArgs", R"({"p":{"accountId":"a","threadIds":[]}})"},
      {"restore_mailboxes", First::record, "p", "struct RestoreMailboxesArgs",
       R"({"p":{"accountId":"a","emails":[]}})"},
      {"set_spam", First::record, "p", "struct SetSpamArgs",
       R"({"p":{"accountId":"a","threadIds":[],"spam":true,"fromMailboxId":"m"}})"},
      {"save_draft", First::any, "d", "", R"({"d":{"accountId":"nope"}})"},
      {"send_draft", First::text, "localId", "a string", R"({"localId":"nope"})"},
      {"cancel_send", First::text, "outboxId", "a string", R"({"outboxId":"1"})"},
      {"retry_send", First::text, "outboxId", "a string", R"({"outboxId":"1"})"},
      {"get_outbox", First::none, "", "", "{}"},
      {"list_contacts", First::optional_record, "q", "struct ContactsQuery", "{}"},
      {"autocomplete_recipients", First::text, "prefix", "a string", R"({"prefix":"a","limit":5})"},
      {"list_events", First::record, "q", "struct EventsQuery", R"({"q":{"startUtc":0,"endUtc":10}})"},
      {"mcp_status", First::none, "", "", "{}"},
      {"mcp_set_config", First::record, "u", "struct McpConfigUpdate", R"({"u":{"requireToken":true}})"},
      {"mcp_regenerate_token", First::none, "", "", "{}"},
  };
  return all;
}

// Builds the frame's text around a reason. It names the row's first key, so failures of a later
// argument are spelled out in their own tests.
std::string invalid(const Case& c, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.name, reason);
}

// Separates a failure to read arguments from a failure of the command itself: "not found" gives
// false here, and so does a success.
bool is_argument_error(const CommandReply& r) { return !r && r.error().starts_with("invalid args"); }

// Adds an agent-access manager to the bench, so that the mcp commands also get past the check for
// their state.
class FrameTest : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    auto manager = mcp::McpManager::create(io.get_executor(), dir.path() / "agent", mcp::AgentFactory{},
                                           mcp::ServerOptions{});
    // Ends SetUp on failure, before the next line dereferences the manager.
    ASSERT_TRUE(manager) << manager.error().display();
    state.mcp = *manager;
  }
};

// The shell's own rows, which the window's tests drive.
const std::vector<std::string> kShellRows = {
    "app_version",       "get_upgrade_state", "report_first_paint",           "stat_dropped_files",
    "updater_available", "updater_check",     "updater_download_and_install", "set_window_background",
    "process_relaunch"};

TEST_F(FrameTest, TableHoldsEveryCommandOnceAndNothingElse) {
  std::vector<std::string> names;
  for (const auto& c : command_table().commands()) names.emplace_back(c.name);
  std::vector<std::string> expected = kShellRows;
  for (const auto& c : cases()) expected.push_back(c.name);
  // Only the expected names are sorted. The comparison therefore also requires the table to list
  // its commands in sorted order, and a duplicate or a missing name shows as a difference.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // 9 shell rows and 34 cases. The number has to be changed by hand when a command is added or
  // removed.
  EXPECT_EQ(names.size(), 43u);
}

// The shell's rows need the window's state; without it (the test host)
// they say so, and those answered at once need nothing.
TEST_F(FrameTest, ShellRowsWithoutTheWindowSayWhatIsMissing) {
  for (const char* name : {"updater_available", "updater_check", "updater_download_and_install",
                           "set_window_background", "process_relaunch"}) {
    SCOPED_TRACE(name);
    // The text is built by the same function that the commands' replies use, so this checks which
    // state and command are named, not the wording.
    EXPECT_EQ(fails(name), state_not_managed("shell", name));
  }
  // The inner quotes belong to the reply, which is JSON text and not a bare string.
  EXPECT_EQ(ok("app_version"), "\"0.1.0\"");
  EXPECT_EQ(ok("get_upgrade_state"), "null");
}

TEST_F(FrameTest, UnknownNamesAreNotFound) {
  // Near misses of real names: other case, a trailing space, one letter short, empty, one letter
  // long. The lookup must be exact, without trimming or prefix matching.
  for (const char* name : {"List_accounts", "list_accounts ", "list_account", "", "App_version", "list_accountsx"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
  }
}

// Sends each command five payloads: no key, an array, a number, null and raw bytes. Which of them
// must fail, and with what text, depends on how the command reads its first argument.
TEST_F(FrameTest, FirstArgumentMissingIllTypedNullOrBytes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto empty = call(c.name, "{}");
    auto not_object = call(c.name, "[1,2]");
    // Doubled braces are literal ones for fmt, so the key accountId gives {"accountId":5}.
    // Commands without a key get "x", which they must ignore.
    auto number = call(c.name, fmt::format(R"({{"{}":5}})", c.key.empty() ? "x" : c.key));
    auto null = call(c.name, fmt::format(R"({{"{}":null}})", c.key.empty() ? "x" : c.key));
    auto bytes = call(c.name, CommandArgs::bytes("\x01\x02"));
    switch (c.first) {
      case First::none:
        // These commands read no argument, so no payload may cause an argument error. They may
        // still fail for another reason, which is not checked here.
        for (const auto* r : {&empty, &not_object, &number, &null, &bytes}) EXPECT_FALSE(is_argument_error(*r));
        break;
      case First::text:
      case First::record:
        EXPECT_EQ(empty.error(), invalid(c, fmt::format("command {} missing required key {}", c.name, c.key)));
        // An array is treated like an object without the key and gets the very same text.
        EXPECT_EQ(not_object.error(), empty.error());
        EXPECT_EQ(number.error(), invalid(c, "invalid type: integer `5`, expected " + c.expected));
        // A null is not a missing key: the key is found and its value has the wrong type, reported
        // as "unit value".
        EXPECT_EQ(null.error(), invalid(c, "invalid type: unit value, expected " + c.expected));
        break;
      case First::optional_record:
        // Missing and null both mean that the argument was not given; only a value of the wrong
        // type, such as 5, is refused.
        EXPECT_FALSE(is_argument_error(empty));
        EXPECT_FALSE(is_argument_error(null));
        EXPECT_EQ(number.error(), invalid(c, "invalid type: integer `5`, expected " + c.expected));
        break;
      case First::any:
        EXPECT_EQ(empty.error(), invalid(c, fmt::format("command {} missing required key {}", c.name, c.key)));
        // The key must be there, but its value is not checked by the frame, so even a number or
        // null gets through to the command.
        EXPECT_FALSE(is_argument_error(number));
        EXPECT_FALSE(is_argument_error(null));
        break;
    }
    // Holds for the optional argument too: a bytes payload is an error there and does not count as
    // a missing key.
    if (c.first != First::none) {
      EXPECT_EQ(bytes.error(),
                invalid(c, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       c.name, c.key)));
    }
  }
}

TEST_F(FrameTest, ValidArgumentsWithExtraMembersPassTheFrame) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto tree = json::parse(c.valid);
    ASSERT_TRUE(tree);
    // The two names sort before and after the real keys, so unknown members are tried at both
    // ends. They are added only at the top level, not inside records such as "q" or "p".
    tree->if_object()->insert_or_assign("aaExtra", true);
    tree->if_object()->insert_or_assign("zzExtra", json::Array{json::Value(1), json::Value(nullptr)});
    std::string with_extra = *json::write(*tree);
    auto r = call(c.name, with_extra);
    // Only argument errors count. Many of these calls name accounts that do not exist and may fail
    // later.
    EXPECT_FALSE(is_argument_error(r)) << with_extra << " -> " << (r ? *r : r.error());
  }
}

TEST_F(FrameTest, SecondArgumentIsReadAfterTheFirst) {
  // The first key in the command's order is named, whatever the payload's order.
  EXPECT_EQ(fails("get_thread", "{}"),
            "invalid args `accountId` for command `get_thread`: command get_thread missing required key accountId");
  // With the first key in place the second one is reported, which shows that reading stops at the
  // first failure and goes on after a success.
  EXPECT_EQ(fails("get_thread", R"({"accountId":"a"})"),
            "invalid args `threadId` for command `get_thread`: command get_thread missing required key threadId");
  EXPECT_EQ(fails("get_thread", R"({"accountId":"a","threadId":null})"),
            "invalid args `threadId` for command `get_thread`: invalid type: unit value, expected a string");
}

// Accepts exactly 0 to 4294967295. Whole numbers outside the range are an "invalid value";
// fractions and strings are an "invalid type", and so is 50.0 although it is a whole number.
TEST_F(FrameTest, LimitIsAnUnsigned32BitInteger) {
  struct {
    const char* limit;
    const char* reason;  // empty: accepted
  } rows[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"50.0", "invalid type: floating point `50.0`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"4294967295", ""},
      {"0", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    // The prefix is valid in each row, because it is read first and its failure would hide that of
    // the limit.
    auto r = call("autocomplete_recipients", fmt::format(R"({{"prefix":"a","limit":{}}})", row.limit));
    // An empty reason begins with the terminating zero, so this is false for the rows to be
    // accepted.
    if (*row.reason) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("invalid args `limit` for command `autocomplete_recipients`: ") + row.reason);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// The dispatcher checks a command's needs before the command reads any
// argument, so a payload that would fail reading still gets the state's text.
TEST_F(FrameTest, MissingStateIsNamedBeforeAnyArgumentIsRead) {
  // Clears only the state that the dispatcher looks at; the fixture still holds its own pointer to
  // the core.
  state.core.reset();
  state.mcp.reset();
  const std::set<std::string> agent_access = {"mcp_status", "mcp_set_config", "mcp_regenerate_token"};
  const std::set<std::string> stateless = {"search_plain_words"};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Neither payload carries a key, so a command that read its arguments first would answer with
    // an argument error.
    for (const char* payload : {"{}", "[1]"}) {
      auto r = call(c.name, payload);
      // Needs no state, so it goes on to its arguments and must fail on them instead.
      if (stateless.contains(c.name)) {
        EXPECT_TRUE(is_argument_error(r)) << (r ? *r : r.error());
        continue;
      }
      const char* field = agent_access.contains(c.name) ? "mcp" : "core";
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                                       "before using this command",
                                       field, c.name));
    }
  }
  EXPECT_EQ(ok("search_plain_words", R"({"query":"from:"})"), R"(["from:"])") << "runs without the core";
}

TEST_F(FrameTest, ResultlessCommandAnswersNullAndFailureIsBareText) {
  // sign_out has no result to write, and the reply is then the JSON text null and not an empty
  // string.
  EXPECT_EQ(ok("sign_out"), "null");
  // The error's display text comes without JSON quotes, unlike a successful string such as that of
  // app_version.
  EXPECT_EQ(fails("get_thread", R"({"accountId":"a","threadId":"t"})"), "not found");
}

}  // namespace
}  // namespace vantle::desktop::test
