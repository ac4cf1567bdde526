// What the store keeps about the health of its file, and the salvage of a
// damaged one (damage.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vantle/store/store.hpp>

namespace vantle::store::detail {

// Shared by every copy of the handle and by the jobs in flight.
struct StoreHealth {
  std::filesystem::path marker;  // Store::damage_marker of the file
  std::mutex mutex;              // guards `damage`
  std::optional<std::string> damage;
};

// Copies the user's own rows out of the file set aside into `to`, in one
// transaction. A file that does not open at all gives nothing, and no
// error: the new store starts empty. Errors: writing to `to` failed.
std::expected<std::vector<Store::SalvagedTable>, StoreError> salvage(Connection& to,
                                                                     const std::filesystem::path& damaged);

// After a salvage into the file at `db_file` has committed: its salvage
// mark goes, and the folder is flushed so that the removal stays.
void salvage_done(const std::filesystem::path& db_file);

}  // namespace vantle::store::detail
