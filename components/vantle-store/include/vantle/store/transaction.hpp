// Running a body inside one transaction: in_tx for writer jobs (commit on a
// value, roll back on an error or a throw), read_tx for reader jobs (one
// snapshot for the whole body). Called on the thread that owns the connection.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store {

namespace detail {
template <class R>
struct is_store_result : std::false_type {};
template <class T>
struct is_store_result<std::expected<T, StoreError>> : std::true_type {};

// The result a body or job gives: std::expected<T, StoreError>.
template <class F>
using body_result_t = std::invoke_result_t<F, Connection&>;

template <class F>
concept StoreBody = std::invocable<F, Connection&> && is_store_result<body_result_t<F>>::value;

// Rolls back whatever transaction is still open when the scope ends, also
// when the body throws; after a COMMIT it finds nothing to do.
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& c) : c_(c) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() { c_.rollback_if_open(); }

 private:
  Connection& c_;
};

template <StoreBody Body>
body_result_t<Body> run_in_transaction(Connection& c, Body&& body) {
  using R = body_result_t<Body>;
  if (auto begun = c.execute("BEGIN DEFERRED"); !begun) return R(std::unexpect, std::move(begun.error()));
  RollbackGuard guard(c);
  R result = std::invoke(std::forward<Body>(body), c);
  if (!result) return result;
  if (auto committed = c.execute("COMMIT"); !committed) return R(std::unexpect, std::move(committed.error()));
  return result;
}
}  // namespace detail

// Runs `body` inside one transaction on the writer connection and returns
// its result. A value is committed; when COMMIT fails the transaction is
// rolled back and the result is the Sqlite error. An error from the body is
// returned unchanged after a rollback; a throw rolls back and propagates.
// The body executes its statements on the connection it is given and never
// begins, commits or rolls back itself.
// REQUIRES: no transaction is open on `c`.
template <detail::StoreBody Body>
detail::body_result_t<Body> in_tx(Connection& c, Body&& body) {
  return detail::run_in_transaction(c, std::forward<Body>(body));
}

// The same for a reader job: every statement of `body` reads one committed
// state of the database, so a page never mixes two.
template <detail::StoreBody Body>
detail::body_result_t<Body> read_tx(Connection& c, Body&& body) {
  return detail::run_in_transaction(c, std::forward<Body>(body));
}

}  // namespace vantle::store
