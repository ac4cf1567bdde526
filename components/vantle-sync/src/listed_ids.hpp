// The ids an e-mail walk has listed so far, for its guard against a server
// that does not move past the anchor and for the full fetches' question
// which stored e-mails the walk left out. An account's walk lists every
// e-mail it has, so each id is kept as a 64-bit hash in sorted arrays: eight
// bytes an e-mail (8 MB for a million), where a set of the ids themselves
// takes some hundred.
//
// A collision can only make an id look listed: the guard needs every id of
// a window to be, and a stored e-mail the server no longer has but whose
// hash matches a listed one stays stored until the next comparison. With
// n stored and listed ids the chance is about n * n / 2^64 (one in twenty
// million for a million of each).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

static_assert(sizeof(std::size_t) == 8, "the listed ids are 64-bit hashes");

namespace vantle::sync::detail {

class ListedIds {
 public:
  // Records the ids; whether any of them was not listed before.
  bool add(const std::vector<std::string>& ids) {
    std::vector<std::uint64_t> fresh;
    fresh.reserve(ids.size());
    for (const auto& id : ids) {
      const std::uint64_t h = hash(id);
      if (!has(h)) fresh.push_back(h);
    }
    if (fresh.empty()) return false;
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    merge_into(recent_, fresh);
    // The recent ids go into the main array once they are an eighth of it,
    // so that an id costs a few merges over the whole walk, not one a window.
    if (recent_.size() > std::max<std::size_t>(kMinRecent, main_.size() / 8)) {
      merge_into(main_, recent_);
      recent_.clear();
      recent_.shrink_to_fit();
    }
    return true;
  }

  bool contains(std::string_view id) const { return has(hash(id)); }

 private:
  static constexpr std::size_t kMinRecent = 4096;

  static std::uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  bool has(std::uint64_t h) const {
    return std::binary_search(main_.begin(), main_.end(), h) || std::binary_search(recent_.begin(), recent_.end(), h);
  }

  // `to` and `from` ascending; `to` holds both after, ascending.
  static void merge_into(std::vector<std::uint64_t>& to, const std::vector<std::uint64_t>& from) {
    const auto middle = static_cast<std::ptrdiff_t>(to.size());
    to.insert(to.end(), from.begin(), from.end());
    std::inplace_merge(to.begin(), to.begin() + middle, to.end());
  }

  std::vector<std::uint64_t> main_;
  std::vector<std::uint64_t> recent_;
};

}  // namespace vantle::sync::detail
