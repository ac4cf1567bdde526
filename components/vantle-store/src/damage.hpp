// What the store keeps about the health of its file, and the salvage of a
// damaged one (damage.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vantle/base/mutex.hpp>
#include <vantle/store/store.hpp>

namespace vantle::store::detail {

// Shared by every copy of the handle and by the jobs in flight.
struct StoreHealth {
  std::filesystem::path marker;        // Store::damage_marker of the file
  std::filesystem::path index_marker;  // Store::index_damage_marker of the file
  base::Mutex mutex;
  std::optional<std::string> damage VANTLE_GUARDED_BY(mutex);
  std::optional<std::string> index_damage VANTLE_GUARDED_BY(mutex);
};

// Notes that the search index is damaged (index_damage.cpp): the first
// time, the marker that has the next open build it anew is written.
void note_index_damage(StoreHealth& health, const StoreError& e) noexcept;

// The open's work on the index (writer::open_index), with the index built
// anew first when a run before found it damaged (its marker beside
// `db_file`), and again when this work meets damage in it.
std::expected<void, StoreError> open_index_whole(Connection& c, const std::filesystem::path& db_file, bool text_index,
                                                 const std::function<void(int percent)>& progress);

// Copies the user's own rows out of the file set aside into `to`, in one
// transaction. A file that does not open at all gives nothing, and no
// error: the new store starts empty. Errors: writing to `to` failed.
std::expected<std::vector<Store::SalvagedTable>, StoreError> salvage(Connection& to,
                                                                     const std::filesystem::path& damaged);

// After a salvage into the file at `db_file` has committed: its salvage
// mark goes, and the folder is flushed so that the removal stays.
void salvage_done(const std::filesystem::path& db_file);

}  // namespace vantle::store::detail
