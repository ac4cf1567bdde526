// What a writer connection knows to be in its index tables already (the
// words of fts_words, the ids of addresses), so that a word or an address
// seen before costs no statement, in a cache of bounded size; and its tally
// of the links still apart. Every Connection holds one; the files of the
// index writer reach it through known_rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <vantle/store/sqlite.hpp>

#include "fts.hpp"

namespace vantle::store::detail {

using AddressKey = std::pair<std::optional<std::string>, std::string>;  // name, address

// An address as a text of the index holds it, to look up without copying.
struct AddressRef {
  const std::optional<std::string>* name;
  const std::string* email;
};

inline std::size_t hash_address(const std::optional<std::string>& name, std::string_view email) {
  const std::size_t h = std::hash<std::string_view>{}(email);
  return name ? h ^ (std::hash<std::string_view>{}(*name) * 31 + 1) : h;
}

struct AddressHash {
  using is_transparent = void;
  std::size_t operator()(const AddressKey& a) const { return hash_address(a.first, a.second); }
  std::size_t operator()(const AddressRef& a) const { return hash_address(*a.name, *a.email); }
};
struct AddressEqual {
  using is_transparent = void;
  bool operator()(const AddressKey& x, const AddressKey& y) const { return x == y; }
  bool operator()(const AddressKey& x, const AddressRef& y) const { return x.first == *y.name && x.second == *y.email; }
  bool operator()(const AddressRef& x, const AddressKey& y) const { return (*this)(y, x); }
  bool operator()(const AddressRef& x, const AddressRef& y) const { return *x.name == *y.name && *x.email == *y.email; }
};
using AddressIds = std::unordered_map<AddressKey, std::int64_t, AddressHash, AddressEqual>;

struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view w) const { return std::hash<std::string_view>{}(w); }
};
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// The bytes an entry of a node-based hash table costs, besides its value:
// the node's link and cached hash, the allocator's header and its bucket.
constexpr std::size_t node_overhead = 2 * sizeof(void*) + 16 + sizeof(void*);

// The bytes a string holds on the heap (none while it fits in the object).
inline std::size_t heap_bytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
inline std::size_t entry_bytes(const std::string& word) {
  return sizeof(std::string) + node_overhead + heap_bytes(word);
}
inline const std::string& key_of(const std::string& word) { return word; }
inline const AddressKey& key_of(const AddressIds::value_type& a) { return a.first; }
inline std::size_t entry_bytes(const AddressIds::value_type& a) {
  return sizeof(AddressIds::value_type) + node_overhead + (a.first.first ? heap_bytes(*a.first.first) : 0) +
         heap_bytes(a.first.second);
}

// A cache of at most `budget` bytes (as entry_bytes counts them) in two
// generations: entries go into the young one, and once it holds half the
// budget it becomes the old one and the old one is dropped. An entry found
// in the old generation moves back into the young one, so that what is
// used again and again (the owner, frequent correspondents, common words)
// stays while the one-offs of a mailbox (a newsletter's sender, a
// receipt's order number) age out: a mailbox of endless distinct senders
// costs the budget, not a share of the store.
template <class Table>
class Generations {
 public:
  using key_type = typename Table::key_type;

  // The entry of `key`, or null.
  template <class K>
  const typename Table::value_type* find(const K& key) {
    if (auto it = young_.find(key); it != young_.end()) return &*it;
    auto it = old_.find(key);
    if (it == old_.end()) return nullptr;
    const std::size_t bytes = entry_bytes(*it);
    old_bytes_ -= bytes;
    auto moved = young_.insert(old_.extract(it));
    young_bytes_ += bytes;
    const auto* found = &*moved.position;
    if (young_bytes_ > budget_ / 2) age();
    // Ageing keeps the nodes where they are: the pointer still holds.
    return found;
  }

  void insert(typename Table::node_type&& node) {
    auto put = young_.insert(std::move(node));
    if (!put.inserted) return;
    young_bytes_ += entry_bytes(*put.position);
    if (auto it = old_.find(key_of(*put.position)); it != old_.end()) {
      old_bytes_ -= entry_bytes(*it);
      old_.erase(it);
    }
    if (young_bytes_ > budget_ / 2) age();
  }

  void erase(const key_type& key) {
    for (auto* side : {&young_, &old_}) {
      auto it = side->find(key);
      if (it == side->end()) continue;
      (side == &young_ ? young_bytes_ : old_bytes_) -= entry_bytes(*it);
      side->erase(it);
    }
  }

  void clear() {
    young_.clear();
    old_.clear();
    young_bytes_ = old_bytes_ = 0;
  }

  void set_budget(std::size_t bytes) {
    budget_ = bytes;
    clear();
  }

  std::size_t size() const { return young_.size() + old_.size(); }
  std::size_t bytes() const { return young_bytes_ + old_bytes_; }

 private:
  void age() {
    old_ = std::move(young_);
    old_bytes_ = young_bytes_;
    young_ = Table();
    young_bytes_ = 0;
  }

  Table young_, old_;
  std::size_t young_bytes_ = 0, old_bytes_ = 0;
  std::size_t budget_ = writer::known_rows_budget;
};

// What the writer connection knows to be in its index tables already, so
// that a word or an address seen before costs no statement: the words of
// fts_words and the ids of addresses. Facts learnt in a transaction count
// only once it has committed; a rollback forgets them. The connection holds
// it (Connection::known_index_rows) and tells it how each transaction
// ended.
struct KnownRows {
  Generations<WordSet> words;
  Generations<AddressIds> addresses;
  std::vector<std::string> new_words;
  AddressIds new_addresses;
  // The links a flush leaves apart before it folds them (a setting of the
  // connection, not a fact of the file).
  std::size_t fold_links = 65536;
  // The rows of email_addresses_new as this connection's writes left them,
  // so that the fold check after each flush counts nothing; absent until
  // counted once (and again after a rollback).
  std::optional<std::int64_t> new_links;
  // Set once a large flush left its segments unmerged (flush); the writer
  // thread merges them when idle (merge_index_step) and clears it when
  // nothing is left to merge.
  bool merge_due = false;

  // SQLite tells of a commit before it writes it, and of a rollback after
  // a commit that failed: the facts of a commit are only held once the
  // connection is used again with no rollback in between.
  void committed() {
    std::move(new_words.begin(), new_words.end(), std::back_inserter(committing_words_));
    new_words.clear();
    committing_addresses_.merge(new_addresses);
    new_addresses.clear();
  }
  void rolled_back() {
    new_words.clear();
    new_addresses.clear();
    committing_words_.clear();
    committing_addresses_.clear();
    new_links.reset();
  }
  // Holds the facts of the last commit; known_rows calls it first.
  void settle() {
    WordSet taken;
    for (auto& w : committing_words_) {
      auto it = taken.insert(std::move(w)).first;
      words.insert(taken.extract(it));
    }
    committing_words_.clear();
    while (!committing_addresses_.empty()) {
      addresses.insert(committing_addresses_.extract(committing_addresses_.begin()));
    }
  }
  void forget() {
    rolled_back();
    words.clear();
    addresses.clear();
  }

 private:
  std::vector<std::string> committing_words_;
  AddressIds committing_addresses_;
};

// The connection's cache, with what its last commit wrote.
inline KnownRows& known_rows(Connection& c) {
  KnownRows& known = c.known_index_rows();
  known.settle();
  return known;
}

}  // namespace vantle::store::detail
