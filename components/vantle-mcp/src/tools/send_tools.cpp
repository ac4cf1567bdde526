// The send tools: drafts, sending through the outbox with its undo window,
// cancel and retry, and replies; the rules of addresses, drafts and replies
// are the core's.
#include <vantle/core/addresses.hpp>
#include <vantle/core/draft_rules.hpp>
#include <vantle/core/replies.hpp>

#include "routes.hpp"

namespace vantle::mcp::tools {

namespace asio = boost::asio;
using json::Object;
using json::Value;

namespace {

using Address = jmap::EmailAddress;

Value address_value(const Address& a) {
  return Object::from_members({{"email", Value(a.email)}, {"name", a.name ? Value(*a.name) : Value()}});
}

Value address_list(const std::vector<Address>& v) {
  json::Array a;
  for (const auto& x : v) a.push_back(address_value(x));
  return Value(std::move(a));
}

// Reads one recipient field as typed; blank entries are none. Whether
// each is a plain address is the draft's check.
std::expected<std::vector<Address>, RpcError> recipients(std::string_view field,
                                                         const std::vector<std::string>& texts) {
  std::vector<Address> out;
  for (const auto& t : texts) {
    auto parsed = core::parse_recipient(t);
    if (!parsed) return std::unexpected(invalid(std::string(field) + ": " + parsed.error()));
    if (!parsed->email.empty()) out.push_back(std::move(*parsed));
  }
  return out;
}

// The sender of an account, and every address of the user's accounts (lower
// case) so that a reply never goes back to the user's other identities.
struct Identity {
  Address from;
  std::set<std::string> own;
};

asio::awaitable<std::expected<Identity, RpcError>> sender_identity(CorePtr core, const std::string& account_id) {
  auto accounts = co_await core->list_accounts();
  if (!accounts) co_return std::unexpected(map_core_error(accounts.error()));
  Identity id;
  id.own = core::own_addresses(*accounts);
  auto account = std::find_if(accounts->begin(), accounts->end(),
                              [&](const store::Account& a) { return a.id == account_id; });
  if (account == accounts->end())
    co_return std::unexpected(invalid("unknown account_id \xE2\x80\x94 see list_accounts"));
  id.from = core::account_address(account->name);
  if (id.from.email.find('@') == std::string::npos)
    co_return std::unexpected(RpcError{internal_error, "cannot derive a sender address for this account", {}});
  co_return id;
}

struct DraftContent {
  std::string account_id;
  Address from;
  std::vector<Address> to, cc, bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> in_reply_to;
};

// Saves `d` as a new draft (the checks every draft passes first); returns
// its local id.
asio::awaitable<std::expected<std::string, RpcError>> save_new_draft(CorePtr core, DraftContent d) {
  // The core checks the saved draft too; checked here first so that the
  // refusal names the tool's own parameters.
  store::DraftPayload limits;
  limits.to = d.to;
  limits.cc = d.cc;
  limits.bcc = d.bcc;
  limits.subject = d.subject;
  limits.text_body = d.body_text;
  if (auto ok = core::check_draft(limits, core::DraftFieldNames{.text_body = "body_text"}); !ok)
    co_return std::unexpected(map_core_error(ok.error()));
  Value payload = Object::from_members({{"accountId", Value(std::move(d.account_id))},
                                        {"bcc", address_list(d.bcc)},
                                        {"cc", address_list(d.cc)},
                                        {"from", address_value(d.from)},
                                        {"inReplyTo", d.in_reply_to ? Value(std::move(*d.in_reply_to)) : Value()},
                                        {"localId", Value()},
                                        {"subject", Value(std::move(d.subject))},
                                        {"textBody", Value(std::move(d.body_text))},
                                        {"to", address_list(d.to)}});
  auto saved = co_await core->save_draft(std::move(payload));
  if (!saved) co_return std::unexpected(map_core_error(saved.error()));
  co_return std::move(*saved);
}

struct Composed {
  std::string local_id;
  Address from;
};

asio::awaitable<std::expected<Composed, RpcError>> compose_draft(CorePtr core, DraftParams p) {
  auto id = co_await sender_identity(core, p.account_id);
  if (!id) co_return std::unexpected(id.error());
  auto to = recipients("to", p.to);
  if (!to) co_return std::unexpected(to.error());
  auto cc = recipients("cc", p.cc.value_or(std::vector<std::string>{}));
  if (!cc) co_return std::unexpected(cc.error());
  auto bcc = recipients("bcc", p.bcc.value_or(std::vector<std::string>{}));
  if (!bcc) co_return std::unexpected(bcc.error());
  core::drop_repeated_recipients(*to, *cc, *bcc);
  if (to->empty() && cc->empty() && bcc->empty())
    co_return std::unexpected(invalid("at least one recipient is required across to/cc/bcc"));
  Address from = id->from;
  // Built apart: GCC 12 miscompiles braced lists inside a co_await.
  DraftContent content{
      std::move(p.account_id), std::move(id->from),  std::move(*to),         std::move(*cc),
      std::move(*bcc),         std::move(p.subject), std::move(p.body_text), std::move(p.in_reply_to_email_id)};
  auto saved = co_await save_new_draft(core, std::move(content));
  if (!saved) co_return std::unexpected(saved.error());
  co_return Composed{std::move(*saved), std::move(from)};
}

// A send that failed after its draft was saved: the error names the draft,
// so the agent sends that one with send_draft instead of making another.
RpcError unsent(const core::CoreError& error, const std::string& local_id) {
  RpcError e = map_core_error(error);
  e.message += " (the message is saved as draft `" + local_id +
               "`; to send it later, call send_draft with that draft_local_id instead of composing it again)";
  e.data = Value(Object::from_members({{"draftLocalId", Value(local_id)}}));
  return e;
}

// What send_email, send_draft and a sent reply tell the agent: the seconds
// in which cancel_send (or the user) can still stop the send, as the live
// send runner waits them (null should the session have ended meanwhile).
asio::awaitable<Value> undo_window(CorePtr core) {
  auto runner = co_await core->outbox();
  co_return runner ? Value((*runner)->undo_window_secs()) : Value();
}

asio::awaitable<Value> queued_result(CorePtr core, const store::OutboxEntry& entry) {
  Value undo = co_await undo_window(core);
  co_return Object::from_members(
      {{"outbox", json::serialize_record_to_value(entry)}, {"undoWindowSeconds", std::move(undo)}});
}

}  // namespace

ToolHandler create_draft(CorePtr core) {
  return route<DraftParams>([core](DraftParams p) -> asio::awaitable<ToolOutcome> {
    auto c = co_await compose_draft(core, std::move(p));
    if (!c) co_return std::unexpected(c.error());
    co_return tool_result(
        Object::from_members({{"draftLocalId", Value(c->local_id)}, {"from", address_value(c->from)}}));
  });
}

ToolHandler send_email(CorePtr core) {
  return route<DraftParams>([core](DraftParams p) -> asio::awaitable<ToolOutcome> {
    auto c = co_await compose_draft(core, std::move(p));
    if (!c) co_return std::unexpected(c.error());
    auto entry = co_await core->send_draft(c->local_id);
    if (!entry) co_return std::unexpected(unsent(entry.error(), c->local_id));
    co_return tool_result(co_await queued_result(core, *entry));
  });
}

// Queues a saved draft; a draft already on its way gets its entry back, so
// sending the same draft again never sends it twice.
ToolHandler send_draft(CorePtr core) {
  return route<SendDraftParams>([core](SendDraftParams p) -> asio::awaitable<ToolOutcome> {
    auto entry = co_await core->send_draft(std::move(p.draft_local_id));
    if (!entry) co_return std::unexpected(map_core_error(entry.error()));
    co_return tool_result(co_await queued_result(core, *entry));
  });
}

ToolHandler outbox_action(CorePtr core, bool cancel) {
  return route<OutboxIdParams>([core, cancel](OutboxIdParams p) -> asio::awaitable<ToolOutcome> {
    std::expected<void, core::CoreError> r;
    if (cancel)
      r = co_await core->cancel_send(p.outbox_id);
    else
      r = co_await core->retry_send(p.outbox_id);
    if (!r) co_return std::unexpected(map_core_error(r.error()));
    co_return tool_result(Object::from_members({{cancel ? "cancelled" : "retried", Value(std::move(p.outbox_id))}}));
  });
}

ToolHandler reply_to_email(CorePtr core) {
  return route<ReplyParams>([core](ReplyParams p) -> asio::awaitable<ToolOutcome> {
    auto original = co_await core->get_message(p.account_id, p.email_id);
    if (!original) co_return std::unexpected(map_core_error(original.error()));
    auto id = co_await sender_identity(core, p.account_id);
    if (!id) co_return std::unexpected(id.error());
    core::ReplyRecipients r = core::reply_recipients(*original, p.reply_all.value_or(false), id->own);
    if (r.to.empty()) co_return std::unexpected(invalid("original message has no usable reply recipients"));
    std::string subject = core::reply_subject(original->subject);
    Value to = address_list(r.to);
    DraftContent content{std::move(p.account_id), std::move(id->from),  std::move(r.to), std::move(r.cc), {}, subject,
                         std::move(p.body_text),  std::move(p.email_id)};
    auto saved = co_await save_new_draft(core, std::move(content));
    if (!saved) co_return std::unexpected(saved.error());
    if (!p.send.value_or(false))
      co_return tool_result(Object::from_members(
          {{"draftLocalId", Value(*saved)},
           {"note", Value("Draft saved for user review in vantle's Drafts. Use send_draft to send it.")},
           {"sent", Value(false)},
           {"subject", Value(std::move(subject))},
           {"to", std::move(to)}}));
    auto entry = co_await core->send_draft(*saved);
    if (!entry) co_return std::unexpected(unsent(entry.error(), *saved));
    Value undo = co_await undo_window(core);
    co_return tool_result(Object::from_members({{"draftLocalId", Value(*saved)},
                                                {"outbox", json::serialize_record_to_value(*entry)},
                                                {"subject", Value(std::move(subject))},
                                                {"to", std::move(to)},
                                                {"undoWindowSeconds", std::move(undo)}}));
  });
}

}  // namespace vantle::mcp::tools
