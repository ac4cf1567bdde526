// The contact-card step: cards followed by ContactCard/changes, or fetched
// in full (the address books only choose the book of cards that name none).
#include <set>

#include <vantle/base/log.hpp>
#include <vantle/jmap/calendar.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/steps_pim.hpp>

#include "log.hpp"
#include "steps_pim_common.hpp"

namespace vantle::sync {

namespace asio = boost::asio;
using pim::fail;

namespace {

void fill_contacts(AccountCtx&, pim::Objects cards, std::vector<std::string> destroyed, store::SyncBatch& write) {
  // A changes cycle knows no default book: a card in none is stored in none.
  write.contacts = contact_rows(cards, std::nullopt);
  write.contact_deletes = std::move(destroyed);
}

StepResult full_fetch(AccountCtx& ctx) { return reconcile_contacts(ctx); }

constexpr pim::GetKind kCardGet{"ContactCard/get", &jmap::Batch::contact_card_get};

constexpr pim::ListedKind kCardListing{
    .query_method = "ContactCard/query",
    .add_query = &pim::anchored_query<jmap::ContactCardQueryArgs, &jmap::Batch::contact_card_query>,
    .get = kCardGet,
};

constexpr pim::ChangesKind kCards{
    .type = ObjectType::ContactCard,
    .type_name = "ContactCard",
    .get = kCardGet,
    .add_changes = &jmap::Batch::contact_card_changes,
    .changed_gets = &changed_gets_contact_card,
    .fill = &fill_contacts,
    .full_fetch = &full_fetch,
};

constexpr pim::GetKind kBookGet{"AddressBook/get", &jmap::Batch::address_book_get};

// Address books have no query method: a server that will not list them all
// at once names them in its changes from the empty state.
asio::awaitable<std::expected<std::vector<std::string>, SyncError>> list_book_ids(AccountCtx& ctx) {
  return pim::list_ids_by_changes(ctx, "AddressBook", &jmap::Batch::address_book_changes);
}

// The card state now, then the book of cards that name none (the first
// default one, else the first).
struct FetchStart {
  std::optional<std::string> default_book;
  std::string state;
};
asio::awaitable<std::expected<FetchStart, SyncError>> fetch_start(AccountCtx& ctx) {
  FetchStart start;
  auto state = co_await pim::current_state(ctx, kCardGet);
  if (!state) co_return std::unexpected(std::move(state.error()));
  start.state = std::move(*state);
  auto every = co_await pim::get_every_object(ctx, kBookGet, &list_book_ids);
  if (!every) co_return std::unexpected(std::move(every.error()));
  const auto books = decode_objects<jmap::JmapAddressBook>(std::move(*every), kBookGet.method, ctx.account_id);
  for (const auto& book : books.list)
    if (book.is_default) {
      start.default_book = book.id;
      break;
    }
  if (!start.default_book && !books.list.empty()) start.default_book = books.list.front().id;
  co_return start;
}

}  // namespace

StepResult sync_contacts(AccountCtx& ctx, PassChanges&, bool full_resync) {
  if (full_resync) co_return co_await reconcile_contacts(ctx);
  auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::ContactCard);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row || !(*row)->state) co_return co_await reconcile_contacts(ctx);
  co_return co_await contact_changes(ctx, std::move(*(*row)->state), true);
}

StepResult contact_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back) {
  return pim::run_changes(ctx, kCards, std::move(since_state), may_fall_back);
}

StepResult reconcile_contacts(AccountCtx& ctx) {
  // The state comes first: what changes while the pages are read is
  // caught by the changes that follow from it.
  auto start = co_await fetch_start(ctx);
  if (!start) co_return std::unexpected(std::move(start.error()));

  const pim::PageWriter write_page = [&](pim::Objects cards) -> pim::Written {
    std::vector<store::ContactRow> rows = contact_rows(cards, start->default_book);
    std::vector<std::string> ids = pim::ids_of(rows);
    if (auto stored = co_await ctx.store.upsert_contacts(ctx.account_id, std::move(rows)); !stored)
      co_return fail(std::move(stored.error()));
    co_return ids;
  };
  auto seen = co_await pim::fetch_every_object(ctx, kCardListing, write_page);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  // What was listed is stored; what was not may still be on the server.
  if (!seen->complete) {
    task_log.warn("contact cards listed only in part; nothing deleted and no state stored",
                  {{"account", ctx.account_id}});
    co_return StepOk{};
  }

  auto local = co_await ctx.store.list_contacts(ctx.account_id, std::nullopt);
  if (!local) co_return fail(std::move(local.error()));
  store::SyncBatch write;
  for (auto& contact : *local)
    if (!seen->kept.contains(contact.id)) write.contact_deletes.push_back(std::move(contact.id));
  write.sync_states.push_back(sync_state_update(ObjectType::ContactCard, start->state));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await contact_changes(ctx, std::move(start->state), false);
}

}  // namespace vantle::sync
