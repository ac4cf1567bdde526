// A small agent server for the frame's tests: a few tools of each family
// over canned data, and the two prompts. No mail core behind it.
#pragma once

#include <memory>

#include <vantle/mcp/params.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp::testing {

// Builds a server from two tables, tools and prompts, which are filled in order and moved into it
// at the end. A tool with arguments pairs an input schema with route<T>, whose lambda gets an
// already read record. The handlers are coroutines that answer from their arguments or from
// constants, so a reply is predictable. The grant is not looked at: the same tables are built
// whatever it allows.
inline std::shared_ptr<const AgentServer> fake_agent(const Grant&) {
  using json::Object;
  using json::Value;
  std::vector<ToolDef> tools;
  tools.push_back(ToolDef{"list_threads", ToolFamily::read, "List threads.", input_schema<ListThreadsParams>(),
                          Object::from_members({{"readOnlyHint", true}}),
                          route<ListThreadsParams>([](ListThreadsParams p) -> boost::asio::awaitable<ToolOutcome> {
                            json::Array items;
                            // The item echoes the mailbox id, so "m" gives "m-thread" and shows
                            // that the argument reached the handler.
                            items.push_back(Value(p.mailbox_id + "-thread"));
                            std::vector<json::Member> m{{"items", std::move(items)}, {"account", Value(p.account_id)}};
                            // An omitted limit is written as an empty Value instead of being
                            // dropped, so the reply has the key either way.
                            m.push_back({"limit", p.limit ? Value(*p.limit) : Value()});
                            co_return tool_result(Object::from_members(std::move(m)));
                          })});
  // With no schema and no route, the raw arguments come straight to the lambda, which ignores
  // them.
  tools.push_back(ToolDef{"list_accounts", ToolFamily::read, "List accounts.", nullptr,
                          Object::from_members({{"readOnlyHint", true}}),
                          [](std::optional<Object>) -> boost::asio::awaitable<ToolOutcome> {
                            json::Array a;
                            a.push_back(Object::from_members({{"id", "A1"}}));
                            // The result is a bare array here, where the other tools return an
                            // object.
                            co_return tool_result(Value(std::move(a)));
                          }});
  tools.push_back(ToolDef{"get_thread", ToolFamily::read, "Get a thread.", input_schema<GetThreadParams>(),
                          Object::from_members({{"readOnlyHint", true}}),
                          route<GetThreadParams>([](GetThreadParams p) -> boost::asio::awaitable<ToolOutcome> {
                            // Answers any id that was read with an RPC error, carrying that id as
                            // its data.
                            co_return std::unexpected(
                                RpcError{invalid_params, "thread not found",
                                         Value(Object::from_members({{"threadId", Value(p.thread_id)}}))});
                          })});
  tools.push_back(ToolDef{"mark_messages", ToolFamily::modify, "Mark messages.", input_schema<MarkMessagesParams>(),
                          Object::from_members({{"destructiveHint", false}, {"idempotentHint", true}}),
                          route<MarkMessagesParams>([](MarkMessagesParams p) -> boost::asio::awaitable<ToolOutcome> {
                            // Counts the ids as given, duplicates included: ["a","a"] reports 2.
                            co_return tool_result(Object::from_members({{"updated", Value(p.email_ids.size())}}));
                          })});
  tools.push_back(ToolDef{"send_email", ToolFamily::send, "Send.", input_schema<DraftParams>(),
                          Object::from_members({{"openWorldHint", true}}),
                          route<DraftParams>([](DraftParams) -> boost::asio::awaitable<ToolOutcome> {
                            co_return tool_result(Object::from_members({{"undoWindowSeconds", 10}}));
                          })});
  // A family member the table has no route for.
  tools.push_back(ToolDef{"retry_send", ToolFamily::send, "Retry.", input_schema<OutboxIdParams>(),
                          Object::from_members({{"openWorldHint", true}}), nullptr});
  // Both prompts share this lambda. It captures nothing and takes its arguments by value, so the
  // coroutine does not depend on the lambda object still being there.
  auto prompt_handler = [](std::optional<Object> args) -> boost::asio::awaitable<PromptOutcome> {
    auto a = extract_prompt_args(std::move(args));
    if (!a) co_return std::unexpected(a.error());
    json::Array messages;
    // Without an account the text is "all"; with account_id "A1" it is "A1".
    messages.push_back(Object::from_members(
        {{"content", Object::from_members({{"text", Value(a->account_id.value_or("all"))}, {"type", "text"}})},
         {"role", "user"}}));
    co_return Value(Object::from_members({{"messages", std::move(messages)}}));
  };
  std::vector<PromptDef> prompts;
  // The handler is copied, not moved, because draft_replies needs it too.
  prompts.push_back({"triage_inbox",
                     "Triage.",
                     prompt_arguments<TriagePromptArgs>(),
                     prompt_handler,
                     {ToolFamily::read, ToolFamily::modify}});
  prompts.push_back({"draft_replies",
                     "Draft replies.",
                     prompt_arguments<TriagePromptArgs>(),
                     prompt_handler,
                     {ToolFamily::read, ToolFamily::send}});
  return std::make_shared<AgentServer>(std::move(tools), std::move(prompts), "Fake instructions.");
}

}  // namespace vantle::mcp::testing
