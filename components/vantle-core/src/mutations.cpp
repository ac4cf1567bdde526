// The user's mail changes: the rights checks over the stored mailbox
// rights, the local change queued for the server in one store transaction,
// and its announcement. Each runs over its lease on the account, and the
// core only hands them the gate to it.
//
// The rights of a change are read from the e-mails' mailbox links, which
// one store read gives for all the threads involved; so is the list of
// e-mails a thread stands for.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/store/stored_ids.hpp>

#include "lifecycle.hpp"
#include "log.hpp"
#include "mail_operations.hpp"

namespace vantle::core {

namespace asio = boost::asio;

namespace {

using Done = std::expected<void, CoreError>;
using Links = std::vector<store::ThreadEmailLinks>;

CoreError rights_refusal(std::string_view action, std::string_view mailbox) {
  return CoreError::forbidden(fmt::format("cannot {} \"{}\": no permission in this shared mailbox", action, mailbox));
}

const jmap::Mailbox* mailbox_by_id(const std::vector<jmap::Mailbox>& mailboxes, std::string_view id) {
  const auto it = std::find_if(mailboxes.begin(), mailboxes.end(), [&](const jmap::Mailbox& m) { return m.id == id; });
  return it == mailboxes.end() ? nullptr : &*it;
}

const jmap::Mailbox* mailbox_by_role(const std::vector<jmap::Mailbox>& mailboxes, jmap::MailboxRole role) {
  const auto it = std::find_if(mailboxes.begin(), mailboxes.end(),
                               [&](const jmap::Mailbox& m) { return m.role == role; });
  return it == mailboxes.end() ? nullptr : &*it;
}

bool holds(const store::ThreadEmailLinks& e, std::string_view mailbox) {
  return std::binary_search(e.mailbox_ids.begin(), e.mailbox_ids.end(), mailbox);
}

// The ids in order, each once; lists of thousands cost a hash look-up each.
// The form of a keyword in JMAP mail: 1 to 255 visible ASCII characters,
// none of those IMAP gives a meaning of their own.
bool is_jmap_keyword(std::string_view k) {
  if (k.empty() || k.size() > 255) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e && std::string_view("(){]%*\"\\").find(c) == std::string_view::npos;
  });
}

std::string keyword_refusal(std::string_view k) {
  constexpr std::string_view kForm = "1 to 255 visible ASCII characters, none of ( ) { ] % * \" \\";
  // A keyword quoted back only when it is short and shows as it is.
  const bool shown = !k.empty() && k.size() <= 64 && std::all_of(k.begin(), k.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
  });
  if (shown) return fmt::format("invalid keyword `{}`: a keyword is {}", k, kForm);
  return fmt::format("invalid keyword of {} bytes: a keyword is {}", k.size(), kForm);
}

std::vector<std::string> unique_in_order(std::vector<std::string> ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  std::vector<std::string> out;
  out.reserve(ids.size());  // the set looks at the kept strings, which must not move
  for (std::string& id : ids) {
    if (seen.contains(id)) continue;
    out.push_back(std::move(id));
    seen.insert(out.back());
  }
  return out;
}

// `ids` (each once) split by whether `found` holds them, in their order.
KnownIds split_known(std::vector<std::string> ids, const std::unordered_set<std::string_view>& found) {
  KnownIds k;
  for (std::string& id : ids) (found.contains(id) ? k.known : k.unknown).push_back(std::move(id));
  return k;
}

void warn_unknown_threads(std::string_view account, const std::vector<std::string>& thread_ids, const Links& links) {
  std::set<std::string_view> found;
  for (const auto& l : links) found.insert(l.thread_id);
  for (const std::string& t : thread_ids)
    if (!found.contains(t)) log.warn("mutation targets unknown thread; skipped", {{"account", account}, {"thread", t}});
}

// The e-mail links of the threads a thread action names (each once); the
// ones the store does not have are logged and skipped.
asio::awaitable<std::expected<Links, CoreError>> action_links(const store::Store& store, std::string account_id,
                                                              std::vector<std::string> thread_ids) {
  auto links = co_await store::thread_email_links(store, account_id, thread_ids);
  if (!links) co_return std::unexpected(CoreError(std::move(links.error())));
  warn_unknown_threads(account_id, thread_ids, *links);
  co_return std::move(*links);
}

// The mailbox a thread action names as the one the user acted in; null when
// it names none.
std::expected<const jmap::Mailbox*, CoreError> named_source(const std::vector<jmap::Mailbox>& mailboxes,
                                                            const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const jmap::Mailbox* m = mailbox_by_id(mailboxes, *id);
  if (!m) return std::unexpected(CoreError::invalid_input(fmt::format("unknown mailbox {}", *id)));
  return m;
}

// Sent and Drafts hold what the user wrote, Trash what the user deleted
// and Junk what the user filed as junk: a move of whole threads that names
// no source (a search result) leaves them, so a reply stays in Sent, a
// draft in Drafts, and archiving a conversation does not bring back the
// message the user deleted from it.
bool kept_in_place(const jmap::Mailbox& m) {
  using R = jmap::MailboxRole;
  return m.role == R::Sent || m.role == R::Drafts || m.role == R::Trash || m.role == R::Junk;
}

// The moves of a thread action into `target`. From a source mailbox (the
// one the user acted in): the e-mails in it, which stay in any other
// mailbox they are in. Without one: out of every other mailbox but those
// kept in place, one move per mailbox in the store's order. Each move names
// the threads it was made for, so that their e-mails stored later join it.
std::vector<store::MoveOp> moves_into(const std::vector<jmap::Mailbox>& mailboxes, std::string_view target,
                                      const Links& links, const jmap::Mailbox* source) {
  std::vector<store::MoveOp> moves;
  for (const jmap::Mailbox& m : mailboxes) {
    if (m.id == target || (source ? &m != source : kept_in_place(m))) continue;
    store::MoveOp move{{}, m.id, std::string(target)};
    std::set<std::string_view> threads;
    for (const auto& e : links) {
      if (!holds(e, m.id)) continue;
      move.email_ids.push_back(e.email_id);
      if (threads.insert(e.thread_id).second) move.thread_ids.push_back(e.thread_id);
    }
    if (!move.email_ids.empty()) moves.push_back(std::move(move));
  }
  return moves;
}

// The first mailbox the moves take mail out of, in their order (the
// store's), that lacks mayRemoveItems.
const jmap::Mailbox* unremovable(const std::vector<jmap::Mailbox>& mailboxes, const std::vector<store::MoveOp>& moves) {
  for (const store::MoveOp& move : moves) {
    const jmap::Mailbox* m = mailbox_by_id(mailboxes, move.from_mailbox_id);
    if (m && !m->my_rights.may_remove_items) return m;
  }
  return nullptr;
}

// Where each e-mail the moves change was before them.
MoveUndo undo_of(const Links& links, const std::vector<store::MoveOp>& moves) {
  std::unordered_set<std::string_view> moved;
  for (const store::MoveOp& move : moves) moved.insert(move.email_ids.begin(), move.email_ids.end());
  MoveUndo undo;
  for (const auto& l : links)
    if (moved.contains(l.email_id)) undo.emails.push_back(PriorMailboxes{l.email_id, l.mailbox_ids});
  return undo;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Why a move into `target` took nothing of a thread whose e-mails are
// `thread`: it is not in the source, or all of it is already in the target
// or in mailboxes a move without a source leaves in place.
std::string unmoved_reason(const std::vector<jmap::Mailbox>& mailboxes, const jmap::Mailbox& target,
                           const jmap::Mailbox* source, const std::vector<const store::ThreadEmailLinks*>& thread) {
  if (source && source != &target) return "not in " + source->name;
  std::set<std::string_view> held;
  for (const auto* e : thread) held.insert(e->mailbox_ids.begin(), e->mailbox_ids.end());
  if (held.empty()) return "in no mailbox";
  if (held.size() == 1 && *held.begin() == target.id) return "already in " + target.name;
  std::vector<std::string> names;
  for (const jmap::Mailbox& m : mailboxes)
    if (held.erase(m.id)) names.push_back(m.name);
  for (std::string_view id : held) names.emplace_back(id);  // links to mailboxes not stored
  return "only in " + listed(names);
}

// The threads of `thread_ids` (each once, in order) of which the change
// took no e-mail, with the reason `why` gives for the thread's e-mails; a
// thread with no stored e-mail is "not in the local copy".
template <class Why>
std::vector<UnchangedThread> unchanged_threads(const std::vector<std::string>& thread_ids, const Links& links,
                                               const std::unordered_set<std::string_view>& changed, Why why) {
  std::map<std::string_view, std::vector<const store::ThreadEmailLinks*>> by_thread;
  for (const auto& l : links) by_thread[l.thread_id].push_back(&l);
  std::vector<UnchangedThread> out;
  for (const std::string& t : thread_ids) {
    auto it = by_thread.find(t);
    if (it == by_thread.end()) {
      out.push_back({t, "not in the local copy"});
      continue;
    }
    const auto& thread = it->second;
    if (std::none_of(thread.begin(), thread.end(), [&](const auto* e) { return changed.contains(e->email_id); }))
      out.push_back({t, why(thread)});
  }
  return out;
}

std::unordered_set<std::string_view> moved_emails(const std::vector<store::MoveOp>& moves) {
  std::unordered_set<std::string_view> out;
  for (const store::MoveOp& m : moves) out.insert(m.email_ids.begin(), m.email_ids.end());
  return out;
}

}  // namespace

// --- The account's lease ---------------------------------------------------

namespace {

// What follows a change once it is stored: online, the live engine
// announces it and asks the account's sync for a pass; offline, the core
// announces it itself, and the queued operation goes out with the engine's
// first pass once the server answers. The engine is the one live when the
// change has been written, so one that started meanwhile pushes it at once.
asio::awaitable<std::expected<void, sync::SyncError>> follow_change(
    const detail::AccountLease& lease, std::optional<std::vector<std::string>> mailbox_ids) {
  if (auto engine = lease.engine())
    co_return co_await engine->mutation_applied(lease.account_id(), std::move(mailbox_ids));
  std::vector<std::string> ids;
  if (mailbox_ids) {
    ids = std::move(*mailbox_ids);
  } else {
    auto stored = co_await lease.store().list_mailboxes(lease.account_id());
    if (!stored) co_return std::unexpected(sync::SyncError(std::move(stored.error())));
    for (auto& m : *stored) ids.push_back(std::move(m.id));
  }
  lease.publish(CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::MailChanged{lease.account_id(), std::move(ids)}}));
  co_return std::expected<void, sync::SyncError>{};
}

// The change's lease on the account, held until the change has ended, and
// the account's mailboxes.
struct Target {
  detail::AccountLease lease;
  std::vector<jmap::Mailbox> mailboxes;
};

// A change is taken whenever someone is signed in, online or not: the
// store and the queue need no engine.
asio::awaitable<std::expected<Target, CoreError>> change_target(const detail::LeaseGate& gate, std::string account_id) {
  auto lease = co_await gate.lease(account_id, detail::LeaseNeeds::signed_in);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto mailboxes = co_await gate.store().list_mailboxes(account_id);
  if (!mailboxes) co_return std::unexpected(CoreError(std::move(mailboxes.error())));
  co_return Target{std::move(*lease), std::move(*mailboxes)};
}

}  // namespace

// --- Helpers ------------------------------------------------------------------

namespace detail {

asio::awaitable<std::expected<KnownIds, CoreError>> known_emails(store::Store store, std::string account_id,
                                                                 std::vector<std::string> email_ids) {
  email_ids = unique_in_order(std::move(email_ids));
  auto marks = co_await store::stored_email_marks(store, account_id, email_ids);
  if (!marks) co_return std::unexpected(CoreError(std::move(marks.error())));
  std::unordered_set<std::string_view> found;
  for (const auto& m : *marks) found.insert(m.id);
  co_return split_known(std::move(email_ids), found);
}

asio::awaitable<std::expected<KnownIds, CoreError>> known_threads(store::Store store, std::string account_id,
                                                                  std::vector<std::string> thread_ids) {
  thread_ids = unique_in_order(std::move(thread_ids));
  auto links = co_await store::thread_email_links(store, account_id, thread_ids);
  if (!links) co_return std::unexpected(CoreError(std::move(links.error())));
  std::unordered_set<std::string_view> found;
  for (const auto& l : *links) found.insert(l.thread_id);
  co_return split_known(std::move(thread_ids), found);
}

asio::awaitable<Done> check_keyword_rights(store::Store store, std::string account_id,
                                           std::vector<std::string> email_ids, std::vector<std::string> add,
                                           std::vector<std::string> remove) {
  bool seen = false, other = false;
  for (const auto* list : {&add, &remove})
    for (const std::string& k : *list) (k == "$seen" ? seen : other) = true;
  if (!seen && !other) co_return Done{};
  auto mailboxes = co_await store.list_mailboxes(account_id);
  if (!mailboxes) co_return std::unexpected(CoreError(std::move(mailboxes.error())));
  std::vector<const jmap::Mailbox*> restricted;
  for (const jmap::Mailbox& m : *mailboxes)
    if ((seen && !m.my_rights.may_set_seen) || (other && !m.my_rights.may_set_keywords)) restricted.push_back(&m);
  if (restricted.empty()) co_return Done{};

  // A message of the same thread in a restricted mailbox counts: the
  // interface acts on whole threads.
  auto links = co_await store::email_thread_links(store, account_id, std::move(email_ids));
  if (!links) co_return std::unexpected(CoreError(std::move(links.error())));
  for (const jmap::Mailbox* m : restricted)
    if (std::any_of(links->begin(), links->end(), [&](const auto& e) { return holds(e, m->id); }))
      co_return std::unexpected(rights_refusal("change message flags in", m->name));
  co_return Done{};
}

// --- The changes ---------------------------------------------------------------

asio::awaitable<Done> set_keywords(LeaseGate gate, std::string account_id, std::vector<std::string> email_ids,
                                   std::vector<std::string> add, std::vector<std::string> remove) {
  // A keyword the server would refuse is refused here, before it changes
  // the local copy: it would be reverted on the next pass, after showing.
  for (const auto* list : {&add, &remove})
    for (const std::string& k : *list)
      if (!is_jmap_keyword(k)) co_return std::unexpected(CoreError::invalid_input(keyword_refusal(k)));
  // An id given twice is one e-mail: each copy would cost the writer a
  // read and a write of that e-mail, and the queue an entry.
  email_ids = unique_in_order(std::move(email_ids));
  add = unique_in_order(std::move(add));
  remove = unique_in_order(std::move(remove));
  if (email_ids.empty()) co_return Done{};
  auto target = co_await change_target(gate, account_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const store::Store& store = gate.store();
  if (auto ok = co_await check_keyword_rights(store, account_id, email_ids, add, remove); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto w = co_await store.set_keywords(account_id, std::move(email_ids), std::move(add), std::move(remove)); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  auto announced = co_await follow_change(target->lease, std::nullopt);
  if (!announced) co_return std::unexpected(CoreError(std::move(announced.error())));
  co_return Done{};
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> move_threads(LeaseGate gate, std::string account_id,
                                                                       std::vector<std::string> thread_ids,
                                                                       std::string target_mailbox_id,
                                                                       std::optional<std::string> from_mailbox_id) {
  auto target = co_await change_target(gate, account_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const jmap::Mailbox* into = mailbox_by_id(target->mailboxes, target_mailbox_id);
  if (!into)
    co_return std::unexpected(CoreError::invalid_input(fmt::format("unknown target mailbox {}", target_mailbox_id)));
  if (!into->my_rights.may_add_items) co_return std::unexpected(rights_refusal("move messages into", into->name));
  const auto named = named_source(target->mailboxes, from_mailbox_id);
  if (!named) co_return std::unexpected(named.error());
  const jmap::Mailbox* source = *named;

  thread_ids = unique_in_order(std::move(thread_ids));
  auto links = co_await action_links(gate.store(), account_id, thread_ids);
  if (!links) co_return std::unexpected(std::move(links.error()));
  std::vector<store::MoveOp> moves = moves_into(target->mailboxes, target_mailbox_id, *links, source);
  if (const jmap::Mailbox* m = unremovable(target->mailboxes, moves))
    co_return std::unexpected(rights_refusal("move messages out of", m->name));

  ThreadsChanged result;
  result.undo = undo_of(*links, moves);
  result.changed = result.undo.emails.size();
  result.unchanged = unchanged_threads(thread_ids, *links, moved_emails(moves), [&](const auto& thread) {
    return unmoved_reason(target->mailboxes, *into, source, thread);
  });
  if (moves.empty()) co_return result;
  std::vector<std::string> touched{target_mailbox_id};
  for (const auto& m : moves) touched.push_back(m.from_mailbox_id);
  if (auto w = co_await gate.store().destroy_and_move(account_id, store::DestroyOp{}, std::move(moves)); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  auto announced = co_await follow_change(target->lease, std::move(touched));
  if (!announced) co_return std::unexpected(CoreError(std::move(announced.error())));
  co_return result;
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> delete_threads(LeaseGate gate, std::string account_id,
                                                                         std::vector<std::string> thread_ids,
                                                                         std::optional<std::string> from_mailbox_id) {
  auto target = co_await change_target(gate, account_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const jmap::Mailbox* trash = mailbox_by_role(target->mailboxes, jmap::MailboxRole::Trash);
  if (!trash)
    co_return std::unexpected(CoreError::invalid_input(fmt::format("account {} has no trash mailbox", account_id)));
  const std::string trash_id = trash->id;
  const auto named = named_source(target->mailboxes, from_mailbox_id);
  if (!named) co_return std::unexpected(named.error());
  const jmap::Mailbox* source = *named;

  thread_ids = unique_in_order(std::move(thread_ids));
  auto links = co_await action_links(gate.store(), account_id, thread_ids);
  if (!links) co_return std::unexpected(std::move(links.error()));

  ThreadsChanged result;
  store::DestroyOp destroy;
  std::vector<store::MoveOp> moves;
  if (source == trash) {
    // Deleted for good only from the trash itself: of the threads' messages
    // there, those that are nowhere else are destroyed, and the others
    // leave the trash and stay where else they are.
    std::map<std::string, std::vector<std::string>> leaving;  // e-mails by the mailbox they stay in
    std::unordered_set<std::string_view> changed;
    for (const auto& l : *links) {
      if (!holds(l, trash_id)) continue;
      changed.insert(l.email_id);
      if (l.mailbox_ids.size() == 1) {
        destroy.email_ids.push_back(l.email_id);
        continue;
      }
      // The first other mailbox in the store's order names the move; the
      // e-mail keeps all the others.
      const auto stays = std::find_if(target->mailboxes.begin(), target->mailboxes.end(),
                                      [&](const jmap::Mailbox& m) { return m.id != trash_id && holds(l, m.id); });
      const std::string& stay = stays != target->mailboxes.end()
                                    ? stays->id
                                    : *std::find_if(l.mailbox_ids.begin(), l.mailbox_ids.end(),
                                                    [&](const std::string& m) { return m != trash_id; });
      leaving[stay].push_back(l.email_id);
    }
    if (!changed.empty() && !trash->my_rights.may_remove_items)
      co_return std::unexpected(rights_refusal("delete messages from", trash->name));
    result.changed = changed.size();
    result.unchanged = unchanged_threads(thread_ids, *links, changed,
                                         [&](const auto&) { return "not in " + trash->name; });
    for (auto& [stay, ids] : leaving) moves.push_back(store::MoveOp{std::move(ids), trash_id, stay});
  } else {
    // Anywhere else a delete never destroys: the threads move into the
    // trash, as a move from the same place would take them.
    moves = moves_into(target->mailboxes, trash_id, *links, source);
    if (const jmap::Mailbox* m = unremovable(target->mailboxes, moves))
      co_return std::unexpected(rights_refusal("move messages out of", m->name));
    result.undo = undo_of(*links, moves);
    result.changed = result.undo.emails.size();
    result.unchanged = unchanged_threads(thread_ids, *links, moved_emails(moves), [&](const auto& thread) {
      return unmoved_reason(target->mailboxes, *trash, source, thread);
    });
  }
  if (destroy.email_ids.empty() && moves.empty()) co_return result;
  if (auto w = co_await gate.store().destroy_and_move(account_id, std::move(destroy), std::move(moves)); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  auto announced = co_await follow_change(target->lease, std::nullopt);
  if (!announced) co_return std::unexpected(CoreError(std::move(announced.error())));
  co_return result;
}

asio::awaitable<std::expected<Restored, CoreError>> restore_mailboxes(LeaseGate gate, std::string account_id,
                                                                      MoveUndo undo) {
  Restored result;
  if (undo.emails.empty()) co_return result;
  auto target = co_await change_target(gate, account_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::vector<std::string> ids;
  ids.reserve(undo.emails.size());
  for (const auto& e : undo.emails) ids.push_back(e.email_id);
  auto marks = co_await store::stored_email_marks(gate.store(), account_id, std::move(ids));
  if (!marks) co_return std::unexpected(CoreError(std::move(marks.error())));
  std::map<std::string_view, const std::vector<std::string>*> now;
  for (const auto& m : *marks) now.emplace(m.id, &m.mailbox_ids);

  // E-mails that change alike share one queued change.
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::vector<std::string>> changes;
  std::set<std::string> joined, left;
  std::unordered_set<std::string_view> done;
  const auto skip = [&](const PriorMailboxes& e, const char* reason) {
    result.skipped.push_back({e.email_id, reason});
  };
  for (const PriorMailboxes& e : undo.emails) {
    if (!done.insert(e.email_id).second) {
      skip(e, "named more than once");
      continue;
    }
    auto current = now.find(e.email_id);
    if (current == now.end()) {
      skip(e, "not in the local copy");
      continue;
    }
    std::set<std::string> prior;
    for (const std::string& m : e.mailbox_ids)
      if (mailbox_by_id(target->mailboxes, m)) prior.insert(m);
    // An e-mail in no mailbox is one the server deletes.
    if (prior.empty()) {
      skip(e, "its mailboxes no longer exist");
      continue;
    }
    const std::set<std::string> was(current->second->begin(), current->second->end());
    std::vector<std::string> add, remove;
    std::set_difference(prior.begin(), prior.end(), was.begin(), was.end(), std::back_inserter(add));
    std::set_difference(was.begin(), was.end(), prior.begin(), prior.end(), std::back_inserter(remove));
    if (add.empty() && remove.empty()) {
      skip(e, "already where it was");
      continue;
    }
    joined.insert(add.begin(), add.end());
    left.insert(remove.begin(), remove.end());
    changes[{std::move(add), std::move(remove)}].push_back(e.email_id);
    ++result.restored;
  }
  for (const jmap::Mailbox& m : target->mailboxes) {
    if (left.contains(m.id) && !m.my_rights.may_remove_items)
      co_return std::unexpected(rights_refusal("move messages out of", m.name));
    if (joined.contains(m.id) && !m.my_rights.may_add_items)
      co_return std::unexpected(rights_refusal("move messages into", m.name));
  }
  if (changes.empty()) co_return result;

  std::vector<store::MailboxesOp> ops;
  for (auto& [change, emails] : changes)
    ops.push_back(store::MailboxesOp{std::move(emails), change.first, change.second});
  std::vector<std::string> touched(joined.begin(), joined.end());
  touched.insert(touched.end(), left.begin(), left.end());
  if (auto w = co_await gate.store().change_mailboxes(account_id, std::move(ops)); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  auto announced = co_await follow_change(target->lease, std::move(touched));
  if (!announced) co_return std::unexpected(CoreError(std::move(announced.error())));
  co_return result;
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> set_spam(LeaseGate gate, std::string account_id,
                                                                   std::vector<std::string> thread_ids, bool spam,
                                                                   std::string from_mailbox_id) {
  auto target = co_await change_target(gate, account_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const jmap::Mailbox* junk = mailbox_by_role(target->mailboxes, jmap::MailboxRole::Junk);
  if (!junk)
    co_return std::unexpected(
        CoreError::invalid_input(fmt::format("account {} has no junk mailbox — cannot change spam state", account_id)));
  const jmap::Mailbox* from = mailbox_by_id(target->mailboxes, from_mailbox_id);
  if (!from) co_return std::unexpected(CoreError::invalid_input(fmt::format("unknown mailbox {}", from_mailbox_id)));
  const jmap::Mailbox* source = spam ? from : junk;
  const jmap::Mailbox* destination = spam ? junk : from;
  if (!source->my_rights.may_set_keywords)
    co_return std::unexpected(rights_refusal("change spam keywords in", source->name));
  if (!source->my_rights.may_remove_items)
    co_return std::unexpected(rights_refusal("move messages out of", source->name));
  if (!destination->my_rights.may_add_items)
    co_return std::unexpected(rights_refusal("move messages into", destination->name));

  const std::string junk_id = junk->id;
  thread_ids = unique_in_order(std::move(thread_ids));
  auto links = co_await action_links(gate.store(), account_id, thread_ids);
  if (!links) co_return std::unexpected(std::move(links.error()));
  // Only the messages in the source are filed: a reply the user sent stays
  // in Sent, and a message in a mailbox the call does not name (a
  // restricted shared one among them) stays there.
  std::vector<std::string> ids;
  for (const auto& l : *links)
    if (holds(l, source->id)) ids.push_back(l.email_id);
  ThreadsChanged result;
  result.changed = ids.size();
  const std::unordered_set<std::string_view> filed(ids.begin(), ids.end());
  result.unchanged = unchanged_threads(thread_ids, *links, filed,
                                       [&](const auto&) { return "not in " + source->name; });
  if (ids.empty()) co_return result;
  if (auto w = co_await gate.store().set_spam(account_id, std::move(ids), from_mailbox_id, junk_id, spam); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  std::vector<std::string> touched{from_mailbox_id, junk_id};
  auto announced = co_await follow_change(target->lease, std::move(touched));
  if (!announced) co_return std::unexpected(CoreError(std::move(announced.error())));
  co_return result;
}

}  // namespace detail

// --- The core's entry points ------------------------------------------------------

asio::awaitable<std::expected<KnownIds, CoreError>> Core::known_emails(std::string account_id,
                                                                       std::vector<std::string> email_ids) {
  return detail::known_emails(store_, std::move(account_id), std::move(email_ids));
}

asio::awaitable<std::expected<KnownIds, CoreError>> Core::known_threads(std::string account_id,
                                                                        std::vector<std::string> thread_ids) {
  return detail::known_threads(store_, std::move(account_id), std::move(thread_ids));
}

asio::awaitable<Done> Core::check_keyword_rights(std::string account_id, std::vector<std::string> email_ids,
                                                 std::vector<std::string> add, std::vector<std::string> remove) {
  return detail::check_keyword_rights(store_, std::move(account_id), std::move(email_ids), std::move(add),
                                      std::move(remove));
}

asio::awaitable<Done> Core::set_keywords(std::string account_id, std::vector<std::string> email_ids,
                                         std::vector<std::string> add, std::vector<std::string> remove) {
  return detail::set_keywords(leases(), std::move(account_id), std::move(email_ids), std::move(add), std::move(remove));
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> Core::move_threads(
    std::string account_id, std::vector<std::string> thread_ids, std::string target_mailbox_id,
    std::optional<std::string> from_mailbox_id) {
  return detail::move_threads(leases(), std::move(account_id), std::move(thread_ids), std::move(target_mailbox_id),
                              std::move(from_mailbox_id));
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> Core::delete_threads(
    std::string account_id, std::vector<std::string> thread_ids, std::optional<std::string> from_mailbox_id) {
  return detail::delete_threads(leases(), std::move(account_id), std::move(thread_ids), std::move(from_mailbox_id));
}

asio::awaitable<std::expected<Restored, CoreError>> Core::restore_mailboxes(std::string account_id, MoveUndo undo) {
  return detail::restore_mailboxes(leases(), std::move(account_id), std::move(undo));
}

asio::awaitable<std::expected<ThreadsChanged, CoreError>> Core::set_spam(std::string account_id,
                                                                         std::vector<std::string> thread_ids, bool spam,
                                                                         std::string from_mailbox_id) {
  return detail::set_spam(leases(), std::move(account_id), std::move(thread_ids), spam, std::move(from_mailbox_id));
}

}  // namespace vantle::core
