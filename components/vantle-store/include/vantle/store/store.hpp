// Store: the asynchronous handle of the local database vantle.db, the only
// way the rest of the system reaches it. A cheap copyable handle; any thread
// or task may call it. The work runs on the store's own threads: one writer
// (every change, in submission order) and two readers (read-only
// connections, in parallel with each other and with the writer).
//
// Every method submits one job when it is called and returns an awaitable of
// its result. A caller that stops awaiting (its task is cancelled) does not
// stop the job: a write is still committed, only its result is dropped.
// When the last copy of the handle goes, the jobs already queued still run,
// then the threads close their connections and are joined.
// REQUIRES: the execution context of every awaiting caller outlives the last
// handle, so that no reply is delivered into a context that is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/oneshot.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/store/transaction.hpp>

namespace vantle::store {

// A boxed one-shot job for the writer thread (exclusive use of the writer
// connection) or for a reader thread (a read-only connection).
using WriteJob = std::move_only_function<void(Connection&)>;
using ReadJob = std::move_only_function<void(Connection&)>;

// The full name of the store thread the caller runs on ("vantle-store-writer",
// "vantle-store-read-0", "vantle-store-read-1"); empty on any other thread.
// The operating system gets a shortened name (Linux keeps 15 bytes).
std::string_view current_store_thread();

namespace detail {
struct StoreInner;

// Answers a job that threw: rolls back its open transaction, logs, and gives
// the error its caller receives.
StoreError job_fault(Connection& c, std::string_view what) noexcept;

template <class R, class F>
R run_guarded(Connection& c, F& f) noexcept {
  try {
    return std::invoke(std::move(f), c);
  } catch (const std::exception& e) {
    return R(std::unexpect, job_fault(c, e.what()));
  } catch (...) {
    return R(std::unexpect, job_fault(c, "unknown exception"));
  }
}

template <class R>
boost::asio::awaitable<R> await_reply(base::OneshotReceiver<R> reply) {
  auto received = co_await reply.receive();
  if (!received) co_return R(std::unexpect, StoreError::closed());
  co_return std::move(*received);
}
}  // namespace detail

class Store {
 public:
  // Opens (creating when missing) the database file at `db_file`, brings its
  // schema to the current version and starts the three threads. Blocking;
  // called once at start-up. Errors: Sqlite (the path is refused, the file
  // cannot be opened or is not a database, a connection setting fails),
  // Migration (a step failed: the file keeps its previous version; or the
  // file is newer than this program: it is left untouched), ThreadSpawn.
  // On failure nothing is left running.
  static std::expected<Store, StoreError> open(const std::filesystem::path& db_file);

  // --- Submitting jobs (used by the store's own methods and tests) -----------
  //
  // `f` takes Connection& and returns std::expected<T, StoreError>; it owns
  // what it captures (it runs later, on another thread). The result comes
  // back unchanged; Closed when the job could not run or its reply was lost;
  // JobFailed when `f` threw (its transaction is rolled back, the thread
  // goes on serving). A later store method is a few lines:
  //
  //   auto Store::delete_draft(std::string_view id) const -> Result<void> {
  //     return write_tx([id = std::string(id)](Connection& c) -> std::expected<void, StoreError> {
  //       return ops::delete_draft(c, id);
  //     });
  //   }

  // On the writer thread, outside any transaction (the body manages its own).
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> write(F f) const {
    using R = detail::body_result_t<F>;
    auto [reply, receiver] = base::make_oneshot<R>();
    submit_write([f = std::move(f), reply = std::move(reply)](Connection& c) mutable {
      reply.send(detail::run_guarded<R>(c, f));
    });
    return detail::await_reply(std::move(receiver));
  }

  // On the writer thread inside one transaction (in_tx): committed whole
  // before the reply is sent, or not at all.
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> write_tx(F f) const {
    return write([f = std::move(f)](Connection& c) mutable { return in_tx(c, std::move(f)); });
  }

  // On a reader thread inside one read transaction (read_tx).
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> read(F f) const {
    using R = detail::body_result_t<F>;
    auto [reply, receiver] = base::make_oneshot<R>();
    submit_read([f = std::move(f), reply = std::move(reply)](Connection& c) mutable {
      auto in_snapshot = [&f](Connection& conn) { return read_tx(conn, std::move(f)); };
      reply.send(detail::run_guarded<R>(c, in_snapshot));
    });
    return detail::await_reply(std::move(receiver));
  }

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, StoreError>>;

  // --- Meta settings (meta.cpp) ------------------------------------------------
  // Small named settings ("account.host", "account.email"). Errors: Sqlite, Closed.

  // The value of `key`; absent when it was never set or was deleted.
  Result<std::optional<std::string>> get_meta(std::string_view key) const;
  // Sets `key` to `value` (the empty text is a value).
  Result<void> set_meta(std::string_view key, std::string_view value) const;
  // Deletes `key`; deleting a missing key succeeds.
  Result<void> delete_meta(std::string_view key) const;

  // The store's other methods are declared below, each group in its own
  // section and defined in its own src/*.cpp, following the pattern above.

  // --- Synchronisation writes: batches, e-mails, contacts, events, sync state ---

  // --- Reads for the interface, the agents and sending ---

  // --- Local changes, pending operations, drafts and the outbox ---

 private:
  explicit Store(std::shared_ptr<detail::StoreInner> inner) : inner_(std::move(inner)) {}

  // Queue the job; when the queue is closed the job is dropped unrun, so its
  // caller receives Closed.
  void submit_write(WriteJob job) const;
  void submit_read(ReadJob job) const;

  std::shared_ptr<detail::StoreInner> inner_;
};

}  // namespace vantle::store
