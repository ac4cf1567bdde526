// The mail's reconciliation with the server: every e-mail's id, keywords
// and mailboxes compared, window by window, with the local copy.
#include <vantle/sync/reconcile.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <vantle/base/log.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/step_helpers.hpp>
#include <vantle/sync/steps_mail.hpp>

#include "listed_ids.hpp"
#include "log.hpp"
#include "mail_repair.hpp"
#include "step_fail.hpp"
#include "steps_pim_common.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

using detail::fail;

// Ids per Email/query window where a request holds one call only: as many
// gets as the request that reads the window's marks holds.
std::uint64_t ids_per_window(const AccountCtx& ctx) {
  return std::uint64_t{calls_per_request(ctx)} * get_chunk_size(ctx);
}

// Seconds from a failed reconciliation to the next try.
constexpr std::int64_t kRetryAfterFailure = 60 * 60;

std::string email_window_query(jmap::Batch& batch, const AccountCtx& ctx, std::optional<std::string> anchor) {
  jmap::EmailQueryArgs args;
  args.account_id = ctx.account_id;
  args.sort = std::vector<jmap::Comparator>{{.property = "receivedAt", .is_ascending = false, .collation = {}}};
  args.limit = ids_per_window(ctx);
  args.calculate_total = true;
  if (anchor) {
    args.anchor = std::move(anchor);
    args.anchor_offset = 1;
  }
  return batch.email_query(std::move(args));
}

// The keys of a JMAP set ({"k": true, …}) that are true, ascending.
std::vector<std::string> true_keys(const json::Value* set) {
  std::vector<std::string> out;
  if (const json::Object* o = set ? set->if_object() : nullptr)
    for (const auto& [key, value] : *o)
      if (const bool* on = value.if_bool(); on && *on) out.push_back(key);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The server's marks of one e-mail as a row the local changes can be laid
// over; none for an object without an id. `whole`: the object gave both
// its keywords and its mailboxes, so that the row says all of them.
struct ServerMarks {
  store::EmailRow row;
  bool whole = false;
};
std::optional<ServerMarks> marks_row(const json::Value& object) {
  const json::Value* id_value = object.if_object() ? object.find("id") : nullptr;
  const std::string* id = id_value ? id_value->if_string() : nullptr;
  if (!id) return std::nullopt;
  ServerMarks out;
  out.row.id = *id;
  const json::Value* keywords = object.find("keywords");
  const json::Value* mailboxes = object.find("mailboxIds");
  for (auto& k : true_keys(keywords)) out.row.keywords.emplace(std::move(k), true);
  out.row.mailbox_ids = true_keys(mailboxes);
  out.whole = keywords && keywords->if_object() && mailboxes && mailboxes->if_object();
  return out;
}

bool same_marks(const store::EmailRow& server, const store::StoredEmailMarks& stored) {
  std::vector<std::string> keywords;
  for (const auto& [k, on] : server.keywords)
    if (on) keywords.push_back(k);
  std::vector<std::string> mailboxes = server.mailbox_ids;
  std::sort(mailboxes.begin(), mailboxes.end());
  mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
  return keywords == stored.keywords && mailboxes == stored.mailbox_ids;
}

struct Found {
  std::size_t missing = 0;    // on the server, not stored
  std::size_t differing = 0;  // stored with other keywords or mailboxes
  std::size_t listed = 0;     // compared, and what differed repaired
  // What windows compared since the last repair found to differ, and how
  // many ids they listed: the repairs of many windows share requests, so
  // that a few differences spread over a large account cost a few.
  std::vector<std::string> repair;
  // Stored e-mails whose keywords or mailboxes alone differ, with the
  // server's: the comparison has just read what they lack, so they are
  // written from it and never fetched.
  std::vector<store::EmailMarksRow> patch;
  std::size_t compared = 0;
};

// The repairs gathered so far written from the server, and their windows
// counted as done.
asio::awaitable<StepOk> repair_found(AccountCtx& ctx, PassChanges& changes, Found& found) {
  if (auto patched = co_await detail::patch_emails(ctx, changes, std::exchange(found.patch, {})); !patched)
    co_return patched;
  auto rewritten = co_await detail::rewrite_emails(ctx, changes, std::exchange(found.repair, {}));
  // Counted once compared and repaired: the progress shows only that.
  if (rewritten) found.listed += std::exchange(found.compared, 0);
  co_return rewritten;
}

// One window's listed ids not listed before, their marks as the server
// gave them (`got`, which may name more e-mails of the window), compared with
// the stored ones; what differs gathered for repair, and repaired once a
// request's worth is gathered.
asio::awaitable<StepOk> compare_window(AccountCtx& ctx, PassChanges& changes, std::vector<std::string> ids,
                                       FetchedObjects<json::Value> got, Found& found) {
  const std::size_t window_size = ids.size();
  std::vector<std::string> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  const auto in_window = [&sorted_ids](std::string_view id) {
    return std::binary_search(sorted_ids.begin(), sorted_ids.end(), id);
  };
  std::vector<store::EmailRow> server;
  // The server's marks as it gave them, by id: what a patch writes (the
  // store lays the local changes over them itself).
  std::unordered_map<std::string, ServerMarks> given;
  server.reserve(got.list.size());
  for (const auto& object : got.list)
    if (auto marks = marks_row(object); marks && in_window(marks->row.id)) {
      server.push_back(marks->row);
      given.insert_or_assign(marks->row.id, std::move(*marks));
    }
  // Local changes not yet pushed win: the server's marks with them laid
  // over are what the local copy holds when nothing was lost. (An e-mail
  // with a local deletion waiting leaves the list.)
  if (auto overlaid = co_await ctx.store.overlay_pending_ops(ctx.account_id, server); !overlaid)
    co_return fail(std::move(overlaid.error()));
  auto stored = co_await store::stored_email_marks(ctx.store, ctx.account_id, std::move(ids));
  if (!stored) co_return fail(std::move(stored.error()));

  const auto stored_copy = [&stored](std::string_view id) -> const store::StoredEmailMarks* {
    auto at = std::lower_bound(stored->begin(), stored->end(), id,
                               [](const store::StoredEmailMarks& m, std::string_view v) { return m.id < v; });
    return at != stored->end() && at->id == id ? &*at : nullptr;
  };
  std::vector<std::string>& repair = found.repair;
  for (const auto& row : server) {
    const store::StoredEmailMarks* copy = stored_copy(row.id);
    if (!copy) {
      ++found.missing;
      repair.push_back(row.id);
    } else if (!same_marks(row, *copy)) {
      ++found.differing;
      auto at = given.find(row.id);
      if (at != given.end() && at->second.whole) {
        store::EmailRow& marks = at->second.row;
        found.patch.push_back({.id = std::move(marks.id),
                               .keywords = std::move(marks.keywords),
                               .mailbox_ids = std::move(marks.mailbox_ids)});
      } else {
        repair.push_back(row.id);
      }
    }
  }
  // Listed, then gone before the get: the rewrite deletes a stored copy.
  for (auto& id : got.not_found)
    if (in_window(id) && stored_copy(id)) repair.push_back(std::move(id));
  found.compared += window_size;
  const std::size_t per_request = std::size_t{get_chunk_size(ctx)} * calls_per_request(ctx);
  if (repair.size() < per_request && found.patch.size() < per_request) co_return StepOk{};
  co_return co_await repair_found(ctx, changes, found);
}

const std::vector<std::string>& marks_properties() {
  static const std::vector<std::string> properties = {"id", "keywords", "mailboxIds"};
  return properties;
}

// One window of listed ids: their marks read by id and compared.
asio::awaitable<StepOk> reconcile_window(AccountCtx& ctx, PassChanges& changes, std::vector<std::string> ids,
                                         Found& found) {
  auto got = co_await detail::get_email_fields(ctx, ids, marks_properties());
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await compare_window(ctx, changes, std::move(ids), std::move(*got), found);
}

// How often one walk may find its anchor deleted before it gives up: each
// miss steps back one id.
constexpr std::size_t kMaxMarksAnchorMisses = 64;

// What the marks of one e-mail may take of a reply at most, for the
// windows one request may ask for within the reply size the client takes.
constexpr std::size_t kMarksReplyBytes = 512;

// The listing of every e-mail with the marks of each window read in the
// same request: a request holds as many windows (an Email/query and the
// Email/get of its ids by result reference) as its calls allow, each no
// larger than one get may name. The windows of one request start at fixed
// distances from one place (the start, or the last id the previous request
// listed, as anchor), so that none needs another's answer. The first
// request asks one window, to learn how many ids the server gives a window
// and how many there are; a window that does not start where the one
// before it ended (a server that gives fewer than asked) ends what the
// request's answer is used for, and the next request starts after the last
// window used.
SyncResult<pim::Listing> walk_windows_with_marks(AccountCtx& ctx, PassChanges& changes, detail::ListedIds& listed,
                                                 Found& found, std::optional<std::uint64_t>& total,
                                                 const std::function<void()>& report) {
  const std::uint64_t per_get = get_chunk_size(ctx);
  const std::size_t calls = calls_per_request(ctx);
  std::uint64_t stride = per_get;  // ids per window: lowered to what the server gives
  bool sized = false;              // whether a window has shown the server's size
  std::deque<std::string> tail;    // the last ids listed, in the server's order: anchors to step back to
  std::optional<std::string> anchor;
  std::uint64_t next_position = 0;  // where the server numbered the id after the last one listed
  std::size_t misses = 0;
  for (;;) {
    std::size_t windows = 1;
    if (sized) {
      const std::size_t by_reply = std::max<std::size_t>(
          ctx.client->settings().max_api_reply_bytes / (kMarksReplyBytes * stride), 1);
      windows = std::min(calls / 2, by_reply);
      if (total) {
        const std::uint64_t rest = *total > next_position ? *total - next_position : 0;
        windows = std::min<std::size_t>(windows, std::max<std::uint64_t>((rest + stride - 1) / stride, 1));
      }
      windows = std::max<std::size_t>(windows, 1);
    }
    struct Calls {
      std::string query;
      std::string get;
    };
    std::vector<Calls> sent;
    jmap::Batch batch(*ctx.client);
    for (std::size_t i = 0; i < windows; ++i) {
      jmap::EmailQueryArgs query;
      query.account_id = ctx.account_id;
      query.sort = std::vector<jmap::Comparator>{{.property = "receivedAt", .is_ascending = false, .collation = {}}};
      query.limit = stride;
      query.calculate_total = true;
      const auto offset = static_cast<std::int64_t>(i * stride);
      if (anchor) {
        query.anchor = *anchor;
        query.anchor_offset = 1 + offset;
      } else {
        query.position = offset;
      }
      Calls c;
      c.query = batch.email_query(std::move(query));
      jmap::EmailGetArgs get;
      get.account_id = ctx.account_id;
      get.ids_ref = jmap::Batch::email_query_ref(c.query, "/ids");
      get.properties = marks_properties();
      c.get = batch.email_get(std::move(get));
      sent.push_back(std::move(c));
    }
    auto reply = co_await run_batch(ctx, std::move(batch));
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    std::optional<std::uint64_t> expected;  // where the next window of this answer is to start
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto window = jmap::read_query(*reply, sent[i].query, "Email/query");
      if (!window) {
        const auto* server = window.error().server();
        if (i == 0 && anchor && server && server->error_type == "anchorNotFound") {
          // Deleted on the server since it was listed: the window after the
          // id listed before it holds the rest.
          if (++misses > kMaxMarksAnchorMisses)
            co_return std::unexpected(SyncError::protocol("Email/query: the listing kept losing its anchor"));
          if (!tail.empty()) tail.pop_back();
          anchor = tail.empty() ? std::nullopt : std::optional<std::string>(tail.back());
          if (!anchor) next_position = 0;
          break;
        }
        co_return fail(std::move(window.error()));
      }
      if (expected && window->position != *expected) break;
      if (window->total) total = *window->total;
      const std::size_t n = window->ids.size();
      if (n == 0) co_return pim::Listing::complete;
      const bool at_end = window->total && window->position + n >= *window->total;
      if (!sized) {
        // The server's size of a window: what it says it gave, or what a
        // window short of the end holds.
        if (window->limit && *window->limit > 0 && *window->limit < stride)
          stride = *window->limit;
        else if (!at_end && n < stride)
          stride = n;
        sized = true;
      }

      std::vector<std::string> fresh;
      {
        std::unordered_set<std::string_view> seen;
        for (const auto& id : window->ids)
          if (!listed.contains(id) && seen.insert(id).second) fresh.push_back(id);
      }
      if (i == 0 && anchor && fresh.empty()) {
        task_log.warn("Email/query: the window did not move past its anchor; the listing stops here",
                      {{"account", ctx.account_id}, {"listed", found.listed + found.compared}});
        co_return pim::Listing::stalled;
      }
      auto got = take_objects<json::Value>(*reply, sent[i].get, "Email/get", ctx.account_id);
      if (!got) co_return fail(std::move(got.error()));
      listed.add(fresh);
      for (std::size_t k = n > kMaxMarksAnchorMisses + 1 ? n - kMaxMarksAnchorMisses - 1 : 0; k < n; ++k)
        tail.push_back(window->ids[k]);
      while (tail.size() > kMaxMarksAnchorMisses + 1) tail.pop_front();
      anchor = window->ids.back();
      next_position = window->position + n;
      expected = next_position;
      if (!fresh.empty()) {
        auto compared = co_await compare_window(ctx, changes, std::move(fresh), std::move(*got), found);
        if (!compared) co_return std::unexpected(std::move(compared.error()));
        report();
      }
      if (at_end) co_return pim::Listing::complete;
    }
  }
}

std::optional<std::int64_t> read_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

StepResult record_reconciled(AccountCtx& ctx, std::int64_t at) {
  if (auto put = co_await ctx.store.set_meta(reconciled_at_key(ctx.account_id), std::to_string(at)); !put)
    co_return fail(std::move(put.error()));
  if (auto cleared = co_await ctx.store.delete_meta(comparison_owed_key(ctx.account_id)); !cleared)
    co_return fail(std::move(cleared.error()));
  ctx.reconcile_asked = false;
  co_return StepOk{};
}

}  // namespace

std::string reconciled_at_key(std::string_view account_id) {
  return store::account_meta_key(store::AccountMeta::mail_reconciled_at, account_id);
}

std::string comparison_owed_key(std::string_view account_id) {
  return store::account_meta_key(store::AccountMeta::mail_comparison_owed, account_id);
}

StepResult reconcile_mail_when_due(AccountCtx& ctx, PassChanges& changes, bool) {
  const std::int64_t now = ctx.clock->unix_now();
  if (changes.mail_matches_server) co_return co_await record_reconciled(ctx, now);
  // A first walk still under way has nothing complete to compare yet.
  auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Email);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row || !(*row)->state) co_return StepOk{};
  auto last = co_await ctx.store.get_meta(reconciled_at_key(ctx.account_id));
  if (!last) co_return fail(std::move(last.error()));
  const auto last_at = read_seconds(*last);
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::seconds>(ctx.config.reconcile_interval).count();
  // A time ahead of the clock (set back since) counts as long ago.
  const bool scheduled = ctx.reconcile_asked || !last_at || *last_at > now || now - *last_at >= interval;
  // Changes that came in pages may have lost some between two pages: in
  // this pass, or in one that ended before its comparison did (the mark is
  // stored before the first of those pages).
  bool owed = changes.email_changes_paged;
  if (!owed) {
    auto mark = co_await ctx.store.get_meta(comparison_owed_key(ctx.account_id));
    if (!mark) co_return fail(std::move(mark.error()));
    owed = mark->has_value();
  }
  // An owed comparison is tried on every pass until it completes: until
  // then e-mails may show marks the server no longer has. Only the daily
  // one waits after a failure.
  if (!owed && (!scheduled || now < ctx.reconcile_not_before)) co_return StepOk{};
  if (owed)
    task_log.info("e-mail changes came in pages; comparing the mail with the server", {{"account", ctx.account_id}});
  if (auto ran = co_await reconcile_mail(ctx, changes); !ran) {
    if (!owed) ctx.reconcile_not_before = now + kRetryAfterFailure;
    co_return ran;
  }
  co_return co_await record_reconciled(ctx, now);
}

StepResult reconcile_mail(AccountCtx& ctx, PassChanges& changes) {
  auto compared = co_await detail::compare_with_server(ctx, changes);
  if (!compared) co_return std::unexpected(std::move(compared.error()));
  if (*compared != detail::Compared::everything)
    co_return std::unexpected(SyncError::protocol("Email/query: the window did not move past its anchor"));
  co_return StepOk{};
}

namespace detail {

SyncResult<Compared> compare_with_server(AccountCtx& ctx, PassChanges& changes) {
  ListedIds listed;
  Found found;
  std::optional<std::uint64_t> total;
  std::size_t reported = 0;
  const auto report = [&ctx, &found, &total, &reported] {
    if (found.listed <= reported) return;
    reported = found.listed;
    const std::uint64_t done = found.listed;
    ctx.events.send(SyncEvent{SyncEvent::Progress{"email-reconcile", done, std::max(done, total.value_or(done))}});
  };
  const pim::IdsSink window = [&](std::vector<std::string> ids) -> asio::awaitable<StepOk> {
    listed.add(ids);
    auto compared = co_await reconcile_window(ctx, changes, std::move(ids), found);
    if (compared) report();
    co_return compared;
  };
  // Without room for a get beside its query, a window's marks follow it.
  std::expected<pim::Listing, SyncError> walked;
  if (calls_per_request(ctx) >= 2)
    walked = co_await walk_windows_with_marks(ctx, changes, listed, found, total, report);
  else
    walked = co_await pim::list_query_ids(ctx, "Email/query", &email_window_query, window, &total);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  if (auto repaired = co_await repair_found(ctx, changes, found); !repaired)
    co_return std::unexpected(std::move(repaired.error()));
  report();
  // What the listing left out is confirmed by id, also after a listing cut
  // short: that costs requests, never mail.
  if (auto settled = co_await settle_unlisted_emails(ctx, changes, listed); !settled)
    co_return std::unexpected(std::move(settled.error()));
  if (found.missing + found.differing > 0)
    task_log.info("mail reconciliation repaired e-mails that differed from the server",
                  {{"account", ctx.account_id},
                   {"listed", found.listed},
                   {"missing", found.missing},
                   {"differing", found.differing}});
  else
    task_log.debug("mail reconciliation found the local copy in step with the server",
                   {{"account", ctx.account_id}, {"listed", found.listed}});
  co_return *walked == pim::Listing::complete ? Compared::everything : Compared::what_was_listed;
}

}  // namespace detail

}  // namespace vantle::sync
