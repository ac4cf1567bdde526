// The e-mail step: the window walk and its cursor, the recovery of a state
// the server cannot use, e-mail changes; the thread step; what the full
// fetches share (e-mails fetched by id, stored ones written again, the
// stored ones a listing left out settled).
#include <vantle/sync/steps_mail.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/json/record.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/reconcile.hpp>
#include <vantle/sync/step_helpers.hpp>

#include "listed_ids.hpp"
#include "log.hpp"
#include "mail_repair.hpp"
#include "step_fail.hpp"
#include "step_gets.hpp"
#include "wait_all.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

using detail::changed_objects;
using detail::current_state;
using detail::fail;
using detail::get_by_ids;
using detail::get_envelopes;
using detail::get_whole;
using detail::ListedIds;

bool is_server_error(const jmap::MethodError& error, std::string_view type) {
  const auto* server = error.server();
  return server && server->error_type == type;
}

std::vector<std::string> envelope_properties() {
  auto names = email_envelope_properties();
  return {names.begin(), names.end()};
}

SyncResult<FetchedObjects<jmap::JmapEmail>> get_emails(AccountCtx& ctx, std::vector<std::string> ids) {
  return get_by_ids<jmap::JmapEmail>(ctx, std::move(ids), "Email/get", get_envelopes(ctx));
}

// What can change of an e-mail on the server, as an updated one is fetched
// when it is stored. Both maps are required: an object without them cannot
// say what changed, and its e-mail is fetched whole instead.
struct JmapEmailMarks {
  std::string id;
  std::map<std::string, bool> keywords;
  std::map<std::string, bool> mailbox_ids;
};

constexpr auto json_record(std::type_identity<JmapEmailMarks>) {
  using json::field;
  return json::record("JmapEmailMarks", field("id", &JmapEmailMarks::id), field("keywords", &JmapEmailMarks::keywords),
                      field("mailboxIds", &JmapEmailMarks::mailbox_ids));
}

store::EmailMarksRow marks_row(JmapEmailMarks e) {
  store::EmailMarksRow row{.id = std::move(e.id), .keywords = std::move(e.keywords), .mailbox_ids = {}};
  for (auto& [id, in] : e.mailbox_ids)
    if (in) row.mailbox_ids.push_back(id);
  return row;
}

// A get of the chunk's e-mails with their marks only.
auto get_marks(const AccountCtx& ctx) {
  return [&ctx](jmap::Batch& batch, std::vector<std::string> chunk) {
    jmap::EmailGetArgs args;
    args.account_id = ctx.account_id;
    args.ids = std::move(chunk);
    const auto names = email_marks_properties();
    args.properties = std::vector<std::string>(names.begin(), names.end());
    return batch.email_get(std::move(args));
  };
}

// The mailboxes of rows about to be written, recorded as changed.
void record_mailboxes(PassChanges& changes, std::span<const store::EmailRow> rows) {
  for (const auto& row : rows) changes.changed_mailbox_ids.insert(row.mailbox_ids.begin(), row.mailbox_ids.end());
}

// Fetched e-mails as rows with the queued local changes laid over them.
SyncResult<std::vector<store::EmailRow>> laid_over(AccountCtx& ctx, std::vector<store::EmailRow> rows) {
  if (auto overlaid = co_await ctx.store.overlay_pending_ops(ctx.account_id, rows); !overlaid)
    co_return fail(std::move(overlaid.error()));
  co_return rows;
}

// The same, with the mailboxes they are in recorded as changed.
SyncResult<std::vector<store::EmailRow>> overlaid_rows(AccountCtx& ctx, PassChanges& changes,
                                                       std::vector<store::EmailRow> rows) {
  auto overlaid = co_await laid_over(ctx, std::move(rows));
  if (overlaid) record_mailboxes(changes, *overlaid);
  co_return overlaid;
}

// The mailboxes the stored copies of `ids` are in, recorded as changed
// before the server's versions replace them: an e-mail moved or destroyed
// on the server leaves its old mailbox too.
SyncResult<void> record_stored_mailboxes(AccountCtx& ctx, PassChanges& changes, std::vector<std::string> ids) {
  if (ids.empty()) co_return std::expected<void, SyncError>{};
  auto mailboxes = co_await store::stored_mailboxes_of_emails(ctx.store, ctx.account_id, std::move(ids));
  if (!mailboxes) co_return fail(std::move(mailboxes.error()));
  changes.changed_mailbox_ids.insert(mailboxes->begin(), mailboxes->end());
  co_return std::expected<void, SyncError>{};
}

// RFC 3339 in UTC, as the query's `before` filter takes it.
std::string utc_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

// The page size of the walk: the configured window, never more than one
// Email/get may name.
std::uint64_t window_limit(const AccountCtx& ctx) {
  return std::min<std::uint64_t>(std::max<std::uint32_t>(ctx.config.email_window, 1), get_chunk_size(ctx));
}

struct Window {
  std::vector<std::string> ids;       // as the query listed them
  std::vector<store::EmailRow> rows;  // overlaid; fewer than `ids` when some did not come or read
  std::uint64_t done = 0;             // e-mails listed by the walk, this window included
  std::uint64_t total = 0;            // the best estimate of all there are, at least `done`
  bool last = false;                  // nothing follows this window
  bool anchored = false;              // listed as the ids after an anchor
};

// Whether the walk is to stop at `window`: listed after an anchor, it names
// only e-mails listed before, so the next one would too (a server that
// ignores the anchor would be asked for ever). The cursor stays where it
// was stored.
bool walk_stalled(const AccountCtx& ctx, ListedIds& listed, const Window& window, std::string_view walk) {
  const bool fresh = listed.add(window.ids);
  if (fresh || !window.anchored || window.ids.empty()) return false;
  task_log.warn("e-mail window did not move past its anchor; the walk stops here",
                {{"account", ctx.account_id}, {"walk", walk}, {"listed", window.done}});
  return true;
}

// The request of the window after where `cursor` stands, and its answer.
struct SentWindow {
  std::expected<jmap::BatchResponse, SyncError> reply;
  std::string query_call;
  std::optional<std::string> get_call;  // none: the e-mails are fetched by id after the query
  bool anchored = false;
};

// Sends the request of the window after where `cursor` stands and waits for
// its answer.
boost::asio::awaitable<SentWindow> send_window(AccountCtx& ctx, BackfillCursor cursor) {
  jmap::EmailQueryArgs query;
  query.account_id = ctx.account_id;
  query.sort = std::vector<jmap::Comparator>{{.property = "receivedAt", .is_ascending = false, .collation = {}}};
  query.limit = window_limit(ctx);
  query.calculate_total = true;
  const bool anchored = cursor.last_id.has_value();
  if (anchored) {
    query.anchor = *cursor.last_id;
    query.anchor_offset = 1;
  } else if (cursor.received_before) {
    query.filter.emplace();
    query.filter->before = utc_date(*cursor.received_before);
    query.position = 0;
  } else {
    query.position = static_cast<std::int64_t>(cursor.position);
  }
  jmap::Batch batch(*ctx.client);
  SentWindow sent{
      .reply = {}, .query_call = batch.email_query(std::move(query)), .get_call = std::nullopt, .anchored = anchored};
  if (calls_per_request(ctx) >= 2) {
    jmap::EmailGetArgs get;
    get.account_id = ctx.account_id;
    get.ids_ref = jmap::Batch::email_query_ref(sent.query_call, "/ids");
    get.properties = envelope_properties();
    sent.get_call = batch.email_get(std::move(get));
  }
  sent.reply = co_await run_batch(ctx, std::move(batch));
  co_return sent;
}

// One window from where `cursor` stands; the cursor is moved past it.
// Servers may cap `limit` below what was asked, so a short window ends
// nothing: the walk is done when a window lists no id or reaches `total`.
SyncResult<Window> fetch_window(AccountCtx& ctx, BackfillCursor& cursor) {
  for (;;) {
    SentWindow answer = co_await send_window(ctx, cursor);
    if (!answer.reply) co_return std::unexpected(std::move(answer.reply.error()));
    jmap::BatchResponse& reply = *answer.reply;

    auto listed = jmap::read_query(reply, answer.query_call, "Email/query");
    if (!listed && cursor.last_id && is_server_error(listed.error(), "anchorNotFound")) {
      task_log.info("e-mail window anchor is gone from the server; going on by arrival time",
                    {{"account", ctx.account_id}, {"anchor", *cursor.last_id}});
      cursor.last_id.reset();
      // Without a time bound (no e-mail listed so far could be read) the
      // walk starts over from the newest: repeated e-mails are only
      // written again, skipped ones would be lost.
      if (!cursor.received_before) cursor.position = 0;
      continue;
    }
    if (!listed) co_return fail(std::move(listed.error()));

    FetchedObjects<jmap::JmapEmail> got;
    if (answer.get_call) {
      auto read = take_objects<jmap::JmapEmail>(reply, *answer.get_call, "Email/get", ctx.account_id);
      if (!read) co_return fail(std::move(read.error()));
      got = std::move(*read);
    } else if (!listed->ids.empty()) {
      auto read = co_await get_emails(ctx, listed->ids);
      if (!read) co_return std::unexpected(std::move(read.error()));
      got = std::move(*read);
    }

    Window w;
    auto rows = email_rows(got.list);
    for (const auto& row : rows) {
      const std::int64_t bound = row.received_at + 1;
      if (!cursor.received_before || bound < *cursor.received_before) cursor.received_before = bound;
    }
    auto overlaid = co_await laid_over(ctx, std::move(rows));
    if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
    w.rows = std::move(*overlaid);

    const std::uint64_t n = listed->ids.size();
    const std::uint64_t before = cursor.position;
    cursor.position += n;
    if (n > 0) cursor.last_id = listed->ids.back();
    w.done = cursor.position;
    w.total = w.done;
    if (listed->total) {
      // The rest of the list as this query sees it, after what came before.
      const std::uint64_t rest = *listed->total > listed->position ? *listed->total - listed->position : 0;
      w.total = std::max(w.done, before + rest);
    }
    w.last = n == 0 || (listed->total && listed->position + n >= *listed->total);
    w.ids = std::move(listed->ids);
    w.anchored = answer.anchored;
    co_return w;
  }
}

SyncResult<void> commit_batch(AccountCtx& ctx, store::SyncBatch batch) {
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(batch)); !applied)
    co_return fail(std::move(applied.error()));
  co_return std::expected<void, SyncError>{};
}

// Stores a window with `write` while the next one (after where `cursor`
// now stands) is fetched, read and laid over, unless `window` was the last:
// the writer thread writes one window while this side decodes the next.
// The next window is dropped when the write fails: the walk ends there, at
// the window last stored. A failed fetch surfaces when the caller takes the
// next window, after this one is stored.
SyncResult<std::optional<std::expected<Window, SyncError>>> store_window(AccountCtx& ctx, BackfillCursor& cursor,
                                                                         const Window& window, SyncResult<void> write) {
  using Next = std::optional<std::expected<Window, SyncError>>;
  if (window.last) {
    if (auto written = co_await std::move(write); !written) co_return std::unexpected(std::move(written.error()));
    co_return Next();
  }
  auto [written, next] = co_await detail::both(std::move(write), fetch_window(ctx, cursor));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Next(std::move(next));
}

void send_progress(AccountCtx& ctx, std::string phase, const Window& w) {
  ctx.events.send(SyncEvent{SyncEvent::Progress{std::move(phase), w.done, w.total}});
}

// The stored mail the full fetches compare with what the server listed,
// read a page at a time in the order of its ids.
constexpr std::uint32_t kStoredIdsPage = 1000;

}  // namespace

namespace detail {

SyncResult<FetchedObjects<json::Value>> get_email_fields(AccountCtx& ctx, std::vector<std::string> ids,
                                                         std::vector<std::string> properties) {
  // Held by the fetch, which runs after this returns.
  auto add = [&ctx, properties = std::move(properties)](jmap::Batch& batch, std::vector<std::string> chunk) {
    jmap::EmailGetArgs args;
    args.account_id = ctx.account_id;
    args.ids = std::move(chunk);
    args.properties = properties;
    return batch.email_get(std::move(args));
  };
  return get_by_ids<json::Value>(ctx, std::move(ids), "Email/get", std::move(add));
}

SyncResult<void> rewrite_emails(AccountCtx& ctx, PassChanges& changes, std::vector<std::string> ids) {
  if (ids.empty()) co_return std::expected<void, SyncError>{};
  if (auto left = co_await record_stored_mailboxes(ctx, changes, ids); !left) co_return left;
  // The threads the stored copies are in: an e-mail that comes or goes
  // changes its thread's list, one only re-marked does not.
  auto links = co_await store::email_thread_links(ctx.store, ctx.account_id, ids);
  if (!links) co_return fail(std::move(links.error()));
  std::unordered_map<std::string, std::string> stored_thread;
  for (auto& link : *links) stored_thread.emplace(std::move(link.email_id), std::move(link.thread_id));
  auto confirmed = co_await get_emails(ctx, std::move(ids));
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  auto rows = co_await overlaid_rows(ctx, changes, email_rows(confirmed->list));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto at = stored_thread.find(row.id);
    if (at != stored_thread.end() && at->second == row.thread_id) continue;
    changes.threads_touched.insert(row.thread_id);
    if (at != stored_thread.end()) changes.threads_touched.insert(at->second);
  }
  for (const auto& id : confirmed->not_found)
    if (auto at = stored_thread.find(id); at != stored_thread.end()) changes.threads_touched.insert(at->second);
  store::SyncBatch write;
  write.emails = std::move(*rows);
  write.email_deletes = std::move(confirmed->not_found);
  std::sort(write.email_deletes.begin(), write.email_deletes.end());
  write.email_deletes.erase(std::unique(write.email_deletes.begin(), write.email_deletes.end()),
                            write.email_deletes.end());
  if (!write.email_deletes.empty()) changes.all_mailboxes_changed = true;
  match_watched_ids(ctx, {}, write.email_deletes, changes);
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return std::expected<void, SyncError>{};
}

SyncResult<void> patch_emails(AccountCtx& ctx, PassChanges& changes, std::vector<store::EmailMarksRow> marks) {
  if (marks.empty()) co_return std::expected<void, SyncError>{};
  std::vector<std::string> ids;
  ids.reserve(marks.size());
  for (const auto& m : marks) {
    ids.push_back(m.id);
    changes.changed_mailbox_ids.insert(m.mailbox_ids.begin(), m.mailbox_ids.end());
  }
  if (auto left = co_await record_stored_mailboxes(ctx, changes, std::move(ids)); !left) co_return left;
  store::SyncBatch write;
  write.email_marks = std::move(marks);
  co_return co_await commit_batch(ctx, std::move(write));
}

SyncResult<void> settle_unlisted_emails(AccountCtx& ctx, PassChanges& changes, const ListedIds& listed) {
  // The unlisted ids of many pages are confirmed together, a full request
  // of gets at a time: a few destroyed e-mails scattered over the account
  // cost one request, not one for each page that holds one.
  const std::size_t per_request = std::size_t{get_chunk_size(ctx)} * calls_per_request(ctx);
  std::vector<std::string> unlisted;
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await store::stored_email_ids_page(ctx.store, ctx.account_id, after, kStoredIdsPage);
    if (!page) co_return fail(std::move(page.error()));
    const bool last = page->size() < kStoredIdsPage;
    if (!page->empty()) after = page->back();
    std::copy_if(page->begin(), page->end(), std::back_inserter(unlisted),
                 [&listed](const std::string& id) { return !listed.contains(id); });
    // Pages still to read follow the last id read, so a rewrite between
    // them moves nothing the walk has yet to see.
    if (last || unlisted.size() >= per_request) {
      if (auto settled = co_await rewrite_emails(ctx, changes, std::move(unlisted)); !settled) co_return settled;
      unlisted.clear();
    }
    if (last) co_return std::expected<void, SyncError>{};
  }
}

}  // namespace detail

// --- shared by the mail steps ----------------------------------------------------

SyncResult<ChangedEmails> changed_emails(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                         const std::optional<ChangedGets>& gets, const jmap::ChangesResponse& answer) {
  ChangedEmails out;
  std::vector<JmapEmailMarks> updated;
  if (gets) {
    auto created = read_objects<jmap::JmapEmail>(reply, gets->created, "Email/get", ctx.account_id);
    if (!created) co_return fail(std::move(created.error()));
    out.envelopes = std::move(created->list);
    auto marks = read_objects<JmapEmailMarks>(reply, gets->updated, "Email/get", ctx.account_id);
    if (!marks) co_return fail(std::move(marks.error()));
    updated = std::move(marks->list);
  } else {
    if (!answer.created.empty()) {
      auto created = co_await get_emails(ctx, answer.created);
      if (!created) co_return std::unexpected(std::move(created.error()));
      out.envelopes = std::move(created->list);
    }
    if (!answer.updated.empty()) {
      auto marks = co_await get_by_ids<JmapEmailMarks>(ctx, answer.updated, "Email/get", get_marks(ctx));
      if (!marks) co_return std::unexpected(std::move(marks.error()));
      updated = std::move(marks->list);
    }
  }
  if (answer.updated.empty()) co_return out;

  std::vector<std::string> named;
  named.reserve(updated.size());
  for (const auto& e : updated) named.push_back(e.id);
  // Only whether each is stored matters here: the key alone answers that.
  auto stored = co_await store::stored_emails_among(ctx.store, ctx.account_id, std::move(named));
  if (!stored) co_return fail(std::move(stored.error()));
  // In ascending id order.
  const auto is_stored = [&stored](const std::string& id) {
    return std::binary_search(stored->begin(), stored->end(), id);
  };
  std::set<std::string, std::less<>> marked;
  for (auto& e : updated) {
    if (!is_stored(e.id)) continue;
    marked.insert(e.id);
    out.marks.push_back(marks_row(std::move(e)));
  }
  // The rest is new to this copy (or its marks did not come): the envelope
  // is what it lacks.
  std::vector<std::string> whole;
  for (const std::string& id : answer.updated)
    if (!marked.contains(id) && std::find(whole.begin(), whole.end(), id) == whole.end()) whole.push_back(id);
  if (whole.empty()) co_return out;
  auto got = co_await get_emails(ctx, std::move(whole));
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::move(got->list.begin(), got->list.end(), std::back_inserter(out.envelopes));
  co_return out;
}

SyncResult<std::vector<jmap::JmapThread>> changed_threads(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                          const std::optional<ChangedGets>& gets,
                                                          const jmap::ChangesResponse& answer) {
  return changed_objects<jmap::JmapThread>(ctx, reply, gets, answer, "Thread/get",
                                           get_whole<&jmap::Batch::thread_get>(ctx));
}

SyncResult<std::vector<jmap::JmapMailbox>> changed_mailboxes(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                             const std::optional<ChangedGets>& gets,
                                                             const jmap::ChangesResponse& answer) {
  return changed_objects<jmap::JmapMailbox>(ctx, reply, gets, answer, "Mailbox/get",
                                            get_whole<&jmap::Batch::mailbox_get>(ctx));
}

// --- e-mails ---------------------------------------------------------------------

SyncResult<std::string> fetch_email_state(AccountCtx& ctx) {
  return current_state<jmap::JmapEmail, jmap::EmailGetArgs, &jmap::Batch::email_get>(ctx, "Email/get");
}

StepResult sync_emails(AccountCtx& ctx, PassChanges& changes, bool full_resync) {
  if (full_resync) co_return co_await reconcile_emails(ctx, changes);
  auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Email);
  if (!row) co_return fail(std::move(row.error()));
  if (*row && (*row)->state) co_return co_await email_changes(ctx, changes, std::move(*(*row)->state), true);
  std::optional<std::string> cursor = *row ? std::move((*row)->backfill_cursor) : std::nullopt;
  co_return co_await backfill_emails(ctx, changes, std::move(cursor));
}

StepResult backfill_emails(AccountCtx& ctx, PassChanges& changes, std::optional<std::string> cursor_text) {
  std::optional<BackfillCursor> resumed;
  if (cursor_text) {
    if (auto read = json::deserialize_record_from_text<BackfillCursor>(*cursor_text)) resumed = std::move(*read);
  }
  BackfillCursor cursor;
  if (resumed) {
    cursor = std::move(*resumed);
  } else {
    auto state = co_await fetch_email_state(ctx);
    if (!state) co_return std::unexpected(std::move(state.error()));
    cursor.anchor = std::move(*state);
    auto text = backfill_cursor_json(cursor);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (auto put = co_await ctx.store.put_sync_state(ctx.account_id, ObjectType::Email, std::nullopt, std::move(*text));
        !put)
      co_return fail(std::move(put.error()));
  }

  std::optional<std::expected<Window, SyncError>> next;
  ListedIds listed;
  for (std::uint64_t stored = 0;; ++stored) {
    // (Not a conditional expression: GCC 12 miscompiles co_await inside one.)
    if (!next) next = co_await fetch_window(ctx, cursor);
    std::expected<Window, SyncError> window = std::move(*next);
    next.reset();
    if (!window) co_return std::unexpected(std::move(window.error()));
    if (walk_stalled(ctx, listed, *window, "backfill")) co_return StepOk{};
    auto text = backfill_cursor_json(cursor);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The rows and the cursor past them commit together: a later failure
    // resumes after the last window stored, never before or beyond it.
    record_mailboxes(changes, window->rows);
    store::SyncBatch batch;
    batch.emails = std::move(window->rows);
    batch.sync_states.push_back({.object_type = ObjectType::Email, .state = std::nullopt, .backfill_cursor = *text});
    auto written = co_await store_window(ctx, cursor, *window, commit_batch(ctx, std::move(batch)));
    if (!written) co_return std::unexpected(std::move(written.error()));
    send_progress(ctx, "email-backfill", *window);
    if (ctx.config.on_backfill_window && *ctx.config.on_backfill_window) (*ctx.config.on_backfill_window)(stored);
    if (window->last) break;
    next = std::move(*written);
  }

  if (auto put = co_await ctx.store.put_sync_state(ctx.account_id, ObjectType::Email, cursor.anchor, std::nullopt);
      !put)
    co_return fail(std::move(put.error()));
  changes.mail_matches_server = true;
  co_return co_await email_changes(ctx, changes, std::move(cursor.anchor), true);
}

namespace {

struct StatesBefore {
  std::string email;
  std::optional<std::string> thread;  // none: no thread state is stored
};

// The Email state, and the Thread state when the pass follows the stored
// thread changes, in one request before the comparison: what changed threads
// before it shows in the e-mails compared, what changed them after comes
// with the thread changes since this state, so that the thread step of the
// pass need only read the threads the comparison changed.
SyncResult<StatesBefore> fetch_states_before_comparison(AccountCtx& ctx, bool threads_follow) {
  bool threads_followed = false;
  if (threads_follow) {
    auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Thread);
    if (!row) co_return fail(std::move(row.error()));
    threads_followed = *row && (*row)->state;
  }
  jmap::Batch batch(*ctx.client);
  const auto state_get = [&ctx]<class Args>(Args args) {
    args.account_id = ctx.account_id;
    args.ids = std::vector<std::string>{};
    args.properties = std::vector<std::string>{"id"};
    return args;
  };
  const std::string email_call = batch.email_get(state_get(jmap::EmailGetArgs{}));
  std::optional<std::string> thread_call;
  if (threads_followed && calls_per_request(ctx) >= 2) thread_call = batch.thread_get(state_get(jmap::GetArgs{}));
  auto reply = co_await run_batch(ctx, std::move(batch));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto email = read_objects<jmap::JmapEmail>(*reply, email_call, "Email/get", ctx.account_id);
  if (!email) co_return fail(std::move(email.error()));
  StatesBefore out{.email = std::move(email->state), .thread = std::nullopt};
  if (thread_call) {
    auto thread = read_objects<jmap::JmapThread>(*reply, *thread_call, "Thread/get", ctx.account_id);
    if (!thread) co_return fail(std::move(thread.error()));
    out.thread = std::move(thread->state);
  }
  co_return out;
}

}  // namespace

StepResult reconcile_emails(AccountCtx& ctx, PassChanges& changes) {
  auto states = co_await fetch_states_before_comparison(ctx, changes.thread_changes_follow);
  if (!states) co_return std::unexpected(std::move(states.error()));
  const std::string state = std::move(states->email);
  changes.threads_touched.clear();
  changes.thread_state_before_comparison.reset();
  auto compared = co_await detail::compare_with_server(ctx, changes);
  if (!compared) co_return std::unexpected(std::move(compared.error()));
  if (*compared == detail::Compared::everything) changes.thread_state_before_comparison = std::move(states->thread);
  store::SyncBatch write;
  write.sync_states.push_back(sync_state_update(ObjectType::Email, state));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  changes.mail_matches_server = *compared == detail::Compared::everything;
  co_return co_await email_changes(ctx, changes, state, false);
}

StepResult email_changes(AccountCtx& ctx, PassChanges& changes, std::string since_state, bool may_fall_back) {
  static constexpr ChangesCalls kCalls{ObjectType::Email, "Email", &jmap::Batch::email_changes, &changed_gets_email};
  const CycleFill fill = [&ctx, &changes](ChangesRound& round, store::SyncBatch& write) -> SyncResult<void> {
    auto& answer = round.answer;
    auto fetched = co_await changed_emails(ctx, round.reply, round.gets, answer);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto rows = co_await overlaid_rows(ctx, changes, email_rows(fetched->envelopes));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<std::string> touched = answer.updated;
    touched.insert(touched.end(), answer.destroyed.begin(), answer.destroyed.end());
    if (auto left = co_await record_stored_mailboxes(ctx, changes, std::move(touched)); !left)
      co_return std::unexpected(std::move(left.error()));
    if (!answer.destroyed.empty()) changes.all_mailboxes_changed = true;
    if (answer.has_more_changes && !changes.email_changes_paged) {
      // Stored before the page and its state: a pass that ends after the
      // page (a kill, a lost network) leaves the comparison owed to the
      // next one, instead of the lost changes to the daily one.
      if (auto owed = co_await ctx.store.set_meta(comparison_owed_key(ctx.account_id), "1"); !owed)
        co_return fail(std::move(owed.error()));
      changes.email_changes_paged = true;
    }
    match_watched_ids(ctx, answer.updated, answer.destroyed, changes);
    for (const auto& m : fetched->marks) changes.changed_mailbox_ids.insert(m.mailbox_ids.begin(), m.mailbox_ids.end());
    write.emails = std::move(*rows);
    write.email_marks = std::move(fetched->marks);
    write.email_deletes = std::move(answer.destroyed);
    co_return std::expected<void, SyncError>{};
  };
  FullFetch full_fetch;
  if (may_fall_back) full_fetch = [&ctx, &changes] { return reconcile_emails(ctx, changes); };
  co_return co_await changes_cycles(ctx, kCalls, std::move(since_state), fill, full_fetch);
}

// --- threads ---------------------------------------------------------------------

SyncResult<std::string> fetch_thread_state(AccountCtx& ctx) {
  return current_state<jmap::JmapThread, jmap::GetArgs, &jmap::Batch::thread_get>(ctx, "Thread/get");
}

StepResult ensure_threads(AccountCtx& ctx, PassChanges&) {
  auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Thread);
  if (!row) co_return fail(std::move(row.error()));
  if (*row && (*row)->state) co_return StepOk{};
  auto state = co_await fetch_thread_state(ctx);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (auto put = co_await ctx.store.put_sync_state(ctx.account_id, ObjectType::Thread, std::move(*state), std::nullopt);
      !put)
    co_return fail(std::move(put.error()));
  co_return StepOk{};
}

StepResult sync_threads(AccountCtx& ctx, PassChanges& changes, bool full_resync) {
  if (full_resync) co_return co_await reconcile_threads(ctx, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto row = co_await ctx.store.sync_state(ctx.account_id, ObjectType::Thread);
    if (!row) co_return fail(std::move(row.error()));
    if (*row && (*row)->state) co_return co_await thread_changes(ctx, std::move(*(*row)->state), true, &changes);
    if (attempt == 0) {
      if (auto anchored = co_await ensure_threads(ctx, changes); !anchored) co_return anchored;
    }
  }
  co_return std::unexpected(SyncError::protocol("thread anchor missing after ensure"));
}

namespace {
std::vector<store::ServerThreadRow> thread_rows(std::vector<jmap::JmapThread> threads) {
  std::vector<store::ServerThreadRow> rows;
  rows.reserve(threads.size());
  for (auto& t : threads) rows.push_back({.id = std::move(t.id), .email_ids = std::move(t.email_ids)});
  return rows;
}

SyncResult<FetchedObjects<jmap::JmapThread>> get_threads(AccountCtx& ctx, std::vector<std::string> ids) {
  return get_by_ids<jmap::JmapThread>(ctx, std::move(ids), "Thread/get", get_whole<&jmap::Batch::thread_get>(ctx));
}

// A page of stored threads' e-mail lists, and the ids of the page after it
// (none after the last).
struct StoredThreadPage {
  std::vector<store::ServerThreadRow> lists;
  std::vector<std::string> next;
};
asio::awaitable<std::expected<StoredThreadPage, store::StoreError>> read_stored_threads(AccountCtx& ctx,
                                                                                        std::vector<std::string> page,
                                                                                        bool last) {
  StoredThreadPage out;
  std::optional<std::string> after = page.back();
  auto lists = co_await store::stored_thread_email_ids(ctx.store, ctx.account_id, std::move(page));
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  out.lists = std::move(*lists);
  if (last) co_return out;
  auto next = co_await store::stored_thread_ids_page(ctx.store, ctx.account_id, std::move(after), kStoredIdsPage);
  if (!next) co_return std::unexpected(std::move(next.error()));
  out.next = std::move(*next);
  co_return out;
}
}  // namespace

StepResult thread_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back, const PassChanges* compared) {
  static constexpr ChangesCalls kCalls{ObjectType::Thread, "Thread", &jmap::Batch::thread_changes,
                                       &changed_gets_thread};
  const CycleFill fill = [&ctx](ChangesRound& round, store::SyncBatch& write) -> SyncResult<void> {
    auto fetched = co_await changed_threads(ctx, round.reply, round.gets, round.answer);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    write.threads = thread_rows(std::move(*fetched));
    write.thread_deletes = std::move(round.answer.destroyed);
    co_return std::expected<void, SyncError>{};
  };
  FullFetch full_fetch;
  if (may_fall_back) full_fetch = [&ctx, compared] { return reconcile_threads(ctx, compared); };
  co_return co_await changes_cycles(ctx, kCalls, std::move(since_state), fill, full_fetch);
}

namespace {

// The threads named read again from the server, the ones whose list it
// changed written, the ones it no longer has deleted, with `state`.
StepResult reread_threads(AccountCtx& ctx, std::vector<std::string> ids, std::string state) {
  store::SyncBatch write;
  if (!ids.empty()) {
    auto stored = co_await store::stored_thread_email_ids(ctx.store, ctx.account_id, ids);
    if (!stored) co_return fail(std::move(stored.error()));
    auto got = co_await get_threads(ctx, std::move(ids));
    if (!got) co_return std::unexpected(std::move(got.error()));
    for (auto& row : thread_rows(std::move(got->list))) {
      auto at = std::lower_bound(stored->begin(), stored->end(), row.id,
                                 [](const store::ServerThreadRow& t, const std::string& id) { return t.id < id; });
      if (at != stored->end() && at->id == row.id && at->email_ids == row.email_ids) continue;
      write.threads.push_back(std::move(row));
    }
    write.thread_deletes = std::move(got->not_found);
  }
  write.sync_states.push_back(sync_state_update(ObjectType::Thread, state));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await thread_changes(ctx, std::move(state), false);
}

}  // namespace

StepResult reconcile_threads(AccountCtx& ctx, const PassChanges* compared) {
  if (compared && compared->thread_state_before_comparison) {
    // The e-mails were all compared in this pass: only the threads whose
    // e-mails came or went can differ (only those held locally are asked
    // for, as the walk below asks).
    task_log.debug("threads re-read where the comparison changed their e-mails",
                   {{"account", ctx.account_id}, {"threads", compared->threads_touched.size()}});
    co_return co_await reread_threads(ctx, {compared->threads_touched.begin(), compared->threads_touched.end()},
                                      *compared->thread_state_before_comparison);
  }
  auto state = co_await fetch_thread_state(ctx);
  if (!state) co_return std::unexpected(std::move(state.error()));

  // The stored threads a page at a time in the order of their ids, each
  // page read again from the server; what it changed (or no longer has) is
  // written in one transaction. A thread's e-mails change far more rarely
  // than the e-mails themselves, and writing every thread again cost more
  // than reading them all. While the server reads a page, the store reads
  // that page's stored lists and the next page's ids: the two sides
  // overlap instead of taking turns (this re-read is most of what the
  // recovery of a large account costs beyond comparing its e-mails).
  auto page = co_await store::stored_thread_ids_page(ctx.store, ctx.account_id, std::nullopt, kStoredIdsPage);
  if (!page) co_return fail(std::move(page.error()));
  while (!page->empty()) {
    const bool last = page->size() < kStoredIdsPage;
    auto [local, got] = co_await detail::both(read_stored_threads(ctx, *page, last), get_threads(ctx, *page));
    if (!local) co_return fail(std::move(local.error()));
    if (!got) co_return std::unexpected(std::move(got.error()));
    const std::vector<store::ServerThreadRow>& stored = local->lists;
    store::SyncBatch write;
    for (auto& row : thread_rows(std::move(got->list))) {
      auto at = std::lower_bound(stored.begin(), stored.end(), row.id,
                                 [](const store::ServerThreadRow& t, const std::string& id) { return t.id < id; });
      if (at != stored.end() && at->id == row.id && at->email_ids == row.email_ids) continue;
      write.threads.push_back(std::move(row));
    }
    write.thread_deletes = std::move(got->not_found);
    // The next page starts after this one's last id, so this page's writes
    // leave it as it was read.
    *page = std::move(local->next);
    if (write.threads.empty() && write.thread_deletes.empty()) continue;
    if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
      co_return fail(std::move(applied.error()));
  }
  store::SyncBatch write;
  write.sync_states.push_back(sync_state_update(ObjectType::Thread, *state));
  if (auto applied = co_await ctx.store.apply_batch(ctx.account_id, std::move(write)); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await thread_changes(ctx, std::move(*state), false);
}

}  // namespace vantle::sync
