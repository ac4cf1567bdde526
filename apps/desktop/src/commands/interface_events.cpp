// The payload records of the interface events.
#include "commands/interface_events.hpp"

#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>

namespace vantle::desktop {

namespace {

// Turns one core event into what the page receives: an event name and a compact JSON text.
// interface_event picks the event's alternative and copies its fields into a payload struct, whose
// json_record gives the keys, and make writes the text. Outbox entries skip the copy and are
// written with their own record. resync_events goes through the same make, so the events of a full
// refresh look like ordinary ones. An empty result means either that the event has no interface
// form or that its text could not be written.
struct MailChangedPayload {
  std::string account_id;
  std::vector<std::string> mailbox_ids;
};
constexpr auto json_record(std::type_identity<MailChangedPayload>) {
  using P = MailChangedPayload;
  return json::record("MailChangedPayload", json::field("accountId", &P::account_id),
                      json::field("mailboxIds", &P::mailbox_ids));
}

struct SyncProgressPayload {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
constexpr auto json_record(std::type_identity<SyncProgressPayload>) {
  using P = SyncProgressPayload;
  return json::record("SyncProgressPayload", json::field("phase", &P::phase), json::field("done", &P::done),
                      json::field("total", &P::total));
}

struct ConnStatePayload {
  core::ConnectionState state = core::ConnectionState::offline;
  bool auth_failed = false;  // the page asks the user to sign in again
};
constexpr auto json_record(std::type_identity<ConnStatePayload>) {
  using P = ConnStatePayload;
  return json::record("ConnStatePayload", json::field("state", &P::state), json::field("authFailed", &P::auth_failed));
}

struct OpRejectedPayload {
  std::string account_id;
  std::string description;
};
constexpr auto json_record(std::type_identity<OpRejectedPayload>) {
  using P = OpRejectedPayload;
  return json::record("OpRejectedPayload", json::field("accountId", &P::account_id),
                      json::field("description", &P::description));
}

struct AccountsChangedPayload {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};
constexpr auto json_record(std::type_identity<AccountsChangedPayload>) {
  using P = AccountsChangedPayload;
  return json::record("AccountsChangedPayload", json::field("added", &P::added), json::field("removed", &P::removed));
}

struct StoreStatusPayload {
  std::string account_id;
  bool failed = false;  // the account's last pass failed on the store
};
constexpr auto json_record(std::type_identity<StoreStatusPayload>) {
  using P = StoreStatusPayload;
  return json::record("StoreStatusPayload", json::field("accountId", &P::account_id),
                      json::field("failed", &P::failed));
}

// The payload is written before the event is built, so a failure gives no event at all instead of
// a name with a broken payload.
template <class T>
std::optional<InterfaceEvent> make(std::string name, const T& payload) {
  auto text = json::serialize_record_to_text(payload);
  if (!text) return std::nullopt;  // a string that is not UTF-8; nothing the page could read
  return InterfaceEvent{std::move(name), std::move(*text)};
}

}  // namespace

std::optional<InterfaceEvent> interface_event(const core::CoreEvent& event) {
  // Has to come first: the next line dereferences as_sync() unchecked, which relies on an event
  // that is not an outbox entry being a sync event. A further kind of event would need its own
  // branch up here.
  if (const auto* entry = event.as_outbox()) return make("outbox://changed", *entry);
  const sync::SyncEvent& e = *event.as_sync();
  using E = sync::SyncEvent;
  if (auto* m = std::get_if<E::MailChanged>(&e.value))
    return make("mail://changed", MailChangedPayload{m->account_id, m->mailbox_ids});
  // Phase "email-backfill" with done 500 and total 2000 becomes
  // {"phase":"email-backfill","done":500,"total":2000}.
  if (auto* p = std::get_if<E::Progress>(&e.value))
    return make("sync://progress", SyncProgressPayload{p->phase, p->done, p->total});
  if (auto* c = std::get_if<E::Connection>(&e.value))
    return make("conn://state", ConnStatePayload{c->state, c->auth_failed});
  if (auto* r = std::get_if<E::OpRejected>(&e.value))
    return make("op://rejected", OpRejectedPayload{r->account_id, r->description});
  if (auto* a = std::get_if<E::AccountsChanged>(&e.value))
    return make("accounts://changed", AccountsChangedPayload{a->added, a->removed});
  // The page reads the status again, which says what is wrong in words.
  if (auto* o = std::get_if<E::StoreOutcome>(&e.value))
    return make("store://status", StoreStatusPayload{o->account_id, o->error.has_value()});
  // An alternative added to SyncEvent without a branch above also ends here and is dropped without
  // a sign.
  return std::nullopt;  // session changed
}

std::vector<InterfaceEvent> resync_events(const std::vector<std::string>& account_ids) {
  std::vector<InterfaceEvent> out;
  // Each account gets an event with an empty mailbox list, as in
  // {"accountId":"a1","mailboxIds":[]}. An id that cannot be written is left out and the loop goes
  // on with the others.
  for (const auto& id : account_ids) {
    if (auto e = make("mail://changed", MailChangedPayload{id, {}})) out.push_back(std::move(*e));
  }
  // Added after the mail events and also when there are no accounts, so two accounts normally give
  // three events. Both lists are empty: it says that something changed, not what.
  if (auto e = make("accounts://changed", AccountsChangedPayload{})) out.push_back(std::move(*e));
  return out;
}

}  // namespace vantle::desktop
