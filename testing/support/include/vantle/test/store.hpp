// Test support for the store: a temporary profile folder, running an
// awaitable to completion, raw connections for inspecting the file, and the
// store threads that are still alive.
#pragma once

#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/test/files.hpp>

namespace vantle::store::test {

// A temporary profile folder, with the place of the store's file in it.
class TempDir : public vantle::test::TempDir {
 public:
  TempDir() : vantle::test::TempDir("vantle-store") {}
  std::filesystem::path db() const { return path() / "vantle.db"; }
};

// Runs `a` on its own io_context until it finishes; rethrows what escaped it.
template <class T>
T run_await(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::exception_ptr error;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_await(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// The value of a store result; a store error fails the test with its text.
template <class T>
T ok(std::expected<T, StoreError> r) {
  if (!r) throw std::runtime_error("unexpected store error: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline Connection raw_connection(const std::filesystem::path& file) {
  auto c = Connection::open(file);
  if (!c) throw std::runtime_error(c.error().text);
  return std::move(*c);
}

inline void exec(Connection& c, std::string_view sql) {
  auto r = c.execute(sql);
  if (!r) throw std::runtime_error(r.error().text + " in: " + std::string(sql));
}

// The first column of the first row of `sql`, which must be there.
template <Column T>
T query_value(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto v = st->next_value<T>();
  if (!v) throw std::runtime_error(v.error().text);
  if (!*v) throw std::runtime_error("no row: " + std::string(sql));
  return std::move(**v);
}

// The e-mail ids whose index entries match the full-text query `q`.
inline std::vector<std::string> indexed_matches(Connection& c, std::string_view q,
                                                std::string_view index = "emails_fts") {
  auto st = c.prepare("SELECT m.email_id FROM " + std::string(index) +
                      "(:q) f JOIN fts_map m ON m.rowid = f.rowid ORDER BY 1");
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->bind(":q", q).all<std::string>();
  if (!rows) throw std::runtime_error(rows.error().text);
  std::vector<std::string> ids;
  for (auto& [id] : *rows) ids.push_back(id);
  return ids;
}

using vantle::test::file_bytes;

// How many threads of this process carry a store thread's OS name.
inline int live_store_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("store-")) ++n;
  }
  return n;
}

}  // namespace vantle::store::test
