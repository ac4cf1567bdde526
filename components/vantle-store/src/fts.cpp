// The full-text index of e-mails.
#include "fts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <vantle/json/unicode.hpp>
#include <vantle/store/transaction.hpp>

#include "codecs.hpp"
#include "search_text.hpp"
#include "sql_support.hpp"

namespace vantle::store {

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// The words are those of cut_words, which the index's own tokenizer cuts
// too; nothing of the connection is needed.
struct WordTokenizer::Impl {};

std::expected<WordTokenizer, StoreError> WordTokenizer::create(Connection&) { return create(nullptr); }

std::expected<WordTokenizer, StoreError> WordTokenizer::create(sqlite3*) {
  WordTokenizer out;
  out.impl_ = new Impl;
  return out;
}

WordTokenizer::WordTokenizer(WordTokenizer&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
WordTokenizer& WordTokenizer::operator=(WordTokenizer&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}
WordTokenizer::~WordTokenizer() { delete impl_; }

std::expected<void, StoreError> WordTokenizer::words(std::string_view text,
                                                     const std::function<void(std::string_view)>& word) const {
  cut_words(text, [&](std::string_view w, std::size_t, std::size_t) { word(w); });
  return {};
}

std::expected<TextQuery, StoreError> TextQuery::parse(const WordTokenizer& words, std::string_view match) {
  TextQuery q;
  std::size_t i = 0;
  while (i < match.size()) {
    if (match[i] == ' ') {
      ++i;
      continue;
    }
    if (match[i] != '"') return std::unexpected(StoreError(SqliteError{SQLITE_ERROR, "not a match text"}));
    std::string text;
    for (++i;; ++i) {
      if (i >= match.size()) return std::unexpected(StoreError(SqliteError{SQLITE_ERROR, "not a match text"}));
      if (match[i] == '"') {
        if (i + 1 < match.size() && match[i + 1] == '"') {
          text += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      text += match[i];
    }
    Phrase p;
    if (i < match.size() && match[i] == '*') {
      p.prefix = true;
      ++i;
    }
    if (auto r = words.words(text, [&](std::string_view w) { p.words.emplace_back(w); }); !r) {
      return std::unexpected(r.error());
    }
    if (!p.words.empty()) q.phrases_.push_back(std::move(p));
  }
  return q;
}

std::expected<bool, StoreError> TextQuery::holds(const WordTokenizer& words,
                                                 std::span<const std::string_view> fields) const {
  if (phrases_.empty()) return false;
  std::vector<std::vector<std::string>> cut(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (auto r = words.words(fields[f], [&](std::string_view w) { cut[f].emplace_back(w); }); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const Phrase& p : phrases_) {
    bool found = false;
    for (const auto& field : cut) {
      for (std::size_t at = 0; !found && at + p.words.size() <= field.size(); ++at) {
        bool all = true;
        for (std::size_t k = 0; all && k < p.words.size(); ++k) {
          const bool last = k + 1 == p.words.size();
          all = p.prefix && last ? field[at + k].starts_with(p.words[k]) : field[at + k] == p.words[k];
        }
        found = all;
      }
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace vantle::store

namespace vantle::store::writer {

namespace {

std::vector<jmap::EmailAddress> addresses_of_column(std::string_view json_text) {
  auto list = decode_address_list(json_text);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

std::string addresses_text(std::span<const jmap::EmailAddress> addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ' ';
    if (a.name) {
      out += *a.name;
      out += ' ';
    }
    out += a.email;
  }
  return out;
}

FtsText fts_text_of(std::string_view subject, std::string_view from_json, std::string_view to_json,
                    std::string_view body) {
  FtsText t;
  t.subject = std::string(subject);
  t.from = addresses_of_column(from_json);
  t.to = addresses_of_column(to_json);
  t.from_text = addresses_text(t.from);
  t.to_text = addresses_text(t.to);
  t.body = std::string(body);
  return t;
}

FtsText fts_text_of_written(std::string_view subject, const std::vector<jmap::EmailAddress>& from,
                            std::string_view from_json, const std::vector<jmap::EmailAddress>& to,
                            std::string_view to_json, std::string_view body) {
  const auto well_formed = [](const std::vector<jmap::EmailAddress>& list) {
    return std::ranges::all_of(list, [](const jmap::EmailAddress& a) {
      return json::valid_utf8(a.email) && (!a.name || json::valid_utf8(*a.name));
    });
  };
  if (!well_formed(from) || !well_formed(to)) return fts_text_of(subject, from_json, to_json, body);
  FtsText t;
  t.subject = std::string(subject);
  t.from = from;
  t.to = to;
  t.from_text = addresses_text(t.from);
  t.to_text = addresses_text(t.to);
  t.body = std::string(body);
  return t;
}

std::expected<std::optional<StoredText>, StoreError> stored_text(Connection& tx, std::string_view account,
                                                                 std::string_view email_id) {
  auto st = tx.prepare(
      "SELECT e.thread_id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') FROM emails e "
      "LEFT JOIN email_bodies b INDEXED BY sqlite_autoindex_email_bodies_1 "
      "ON b.account_id = e.account_id AND b.email_id = e.id WHERE e.account_id = :account AND e.id = :id");
  if (!st) return std::unexpected(st.error());
  auto row = st->bind(":account", account)
                 .bind(":id", email_id)
                 .next<std::string, std::int64_t, std::string, std::string, std::string, std::string>();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredText>();
  auto& [thread, received_at, subject, from_json, to_json, body] = **row;
  return StoredText{std::move(thread), received_at, fts_text_of(subject, from_json, to_json, body)};
}

std::expected<std::vector<std::optional<StoredText>>, StoreError> stored_texts(
    Connection& tx, std::string_view account, std::span<const std::string* const> email_ids) {
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(email_ids.size());
  for (std::size_t i = 0; i < email_ids.size(); ++i) place.emplace(*email_ids[i], i);
  auto st = sql::chunk_statement(
      tx,
      "SELECT e.id, e.thread_id, e.received_at, e.subject, e.from_json, e.to_json, COALESCE(b.text_body, '') "
      "FROM keys CROSS JOIN emails e ON e.account_id = ?1 AND e.id = keys.key "
      "LEFT JOIN email_bodies b INDEXED BY sqlite_autoindex_email_bodies_1 "
      "ON b.account_id = e.account_id AND b.email_id = e.id",
      "", account, email_ids);
  if (!st) return std::unexpected(st.error());
  std::vector<std::optional<StoredText>> out(email_ids.size());
  for (;;) {
    auto row = st->next<std::string, std::string, std::int64_t, std::string, std::string, std::string, std::string>();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto& [id, thread, received_at, subject, from_json, to_json, body] = **row;
    auto it = place.find(id);
    if (it == place.end()) continue;
    out[it->second] = StoredText{std::move(thread), received_at, fts_text_of(subject, from_json, to_json, body)};
  }
  return out;
}

std::expected<std::optional<FtsText>, StoreError> fts_text(Connection& tx, std::string_view account,
                                                           std::string_view email_id) {
  auto stored = stored_text(tx, account, email_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<FtsText>();
  return std::move((*stored)->text);
}

std::expected<std::optional<std::int64_t>, StoreError> fts_rowid(Connection& tx, std::string_view account,
                                                                 std::string_view email_id) {
  auto st = tx.prepare("SELECT rowid FROM fts_map WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto rowid = st->bind(":account", account).bind(":id", email_id).next_value<std::int64_t>();
  if (!rowid) return std::unexpected(rowid.error());
  return *rowid;
}

namespace {

using AddressKey = std::pair<std::optional<std::string>, std::string>;  // name, address

// An address as a text of the index holds it, to look up without copying.
struct AddressRef {
  const std::optional<std::string>* name;
  const std::string* email;
};

std::size_t hash_address(const std::optional<std::string>& name, std::string_view email) {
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
std::size_t heap_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }
std::size_t entry_bytes(const std::string& word) { return sizeof(std::string) + node_overhead + heap_bytes(word); }
const std::string& key_of(const std::string& word) { return word; }
const AddressKey& key_of(const AddressIds::value_type& a) { return a.first; }
std::size_t entry_bytes(const AddressIds::value_type& a) {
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
  std::size_t budget_ = known_rows_budget;
};

// What the writer connection knows to be in its index tables already, so
// that a word or an address seen before costs no statement: the words of
// fts_words and the ids of addresses. Facts learnt in a transaction count
// only once it commits; a rollback forgets them. Lives as long as the
// connection (a function registered on it owns it).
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

  void committed() {
    WordSet taken;
    for (auto& w : new_words) {
      auto it = taken.insert(std::move(w)).first;
      words.insert(taken.extract(it));
    }
    new_words.clear();
    while (!new_addresses.empty()) addresses.insert(new_addresses.extract(new_addresses.begin()));
  }
  void rolled_back() {
    new_words.clear();
    new_addresses.clear();
    new_links.reset();
  }
  void forget() {
    rolled_back();
    words.clear();
    addresses.clear();
  }
};

// Each connection's cache, found by its handle. Never destroyed: a store
// held by a static closes during exit, maybe after this file's statics
// would have gone. The mutex is recursive because SQLite calls the
// destructor below from inside a failed registration, under the lock.
struct KnownByConnection {
  std::recursive_mutex mutex;
  std::map<sqlite3*, KnownRows*> rows;
};
KnownByConnection& known_by_connection() {
  static auto* const known = new KnownByConnection;
  return *known;
}

KnownRows& known_rows(Connection& c) {
  auto& all = known_by_connection();
  std::lock_guard lock(all.mutex);
  sqlite3* db = c.handle();
  if (auto it = all.rows.find(db); it != all.rows.end()) return *it->second;
  auto* known = new KnownRows;
  // Never called: it only ties the cache's life to the connection's.
  const auto none = [](sqlite3_context*, int, sqlite3_value**) {};
  const auto destroy = [](void* p) {
    auto& all = known_by_connection();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.rows, [p](const auto& kv) { return kv.second == p; });
    delete static_cast<KnownRows*>(p);
  };
  // A failed registration has destroyed `known` already.
  if (sqlite3_create_function_v2(db, "vantle_known_index_rows", 0, SQLITE_UTF8, known, none, nullptr, nullptr,
                                 destroy) != SQLITE_OK) {
    // Without an owner the cache would outlive the connection: an empty
    // one per call instead (the statements still give the truth).
    thread_local KnownRows unowned;
    unowned.forget();
    return unowned;
  }
  all.rows.emplace(db, known);
  sqlite3_commit_hook(
      db,
      [](void* p) {
        static_cast<KnownRows*>(p)->committed();
        return 0;
      },
      known);
  sqlite3_rollback_hook(
      db, [](void* p) { static_cast<KnownRows*>(p)->rolled_back(); }, known);
  return *known;
}

// Entries gathered before a batch flushes by itself, so that a large write
// (an account's purge) holds a bounded number of texts.
constexpr std::size_t most_pending = 4096;

// The value of a meta key, or absent.
std::expected<std::optional<std::string>, StoreError> meta_value(Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM meta WHERE key = :key");
  if (!st) return std::unexpected(st.error());
  auto v = st->bind(":key", key).next_value<std::string>();
  if (!v) return std::unexpected(v.error());
  return *v;
}

}  // namespace

std::expected<IndexBatch::Entry*, StoreError> IndexBatch::entry(Connection& tx, std::string_view account,
                                                                std::string_view email_id,
                                                                const std::optional<FtsText>& old) {
  auto key = std::pair(std::string(account), std::string(email_id));
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  Entry e;
  // An e-mail without rows has no map row either (its removal takes the map
  // row first), so only a stored one is looked up; the map row of a new one
  // is written without a lookup, and a stray row found then is taken over.
  if (old) {
    auto rowid = fts_rowid(tx, account, email_id);
    if (!rowid) return std::unexpected(rowid.error());
    e.rowid = *rowid;
    if (*rowid) e.indexed = old;
  }
  return &entries_.emplace(std::move(key), std::move(e)).first->second;
}

std::expected<void, StoreError> IndexBatch::index(Connection& tx, std::string_view account, std::string_view email_id,
                                                  const std::optional<FtsText>& old, FtsText now,
                                                  std::int64_t received_at, std::string_view thread_id) {
  auto e = entry(tx, account, email_id, old);
  if (!e) return std::unexpected(e.error());
  (*e)->wanted = std::move(now);
  (*e)->received_at = received_at;
  (*e)->thread_id = std::string(thread_id);
  if (entries_.size() >= most_pending) return flush(tx);
  return {};
}

std::expected<void, StoreError> IndexBatch::remove(Connection& tx, std::string_view account, std::string_view email_id,
                                                   const FtsText& old) {
  auto e = entry(tx, account, email_id, old);
  if (!e) return std::unexpected(e.error());
  (*e)->wanted.reset();
  if (entries_.size() >= most_pending) return flush(tx);
  return {};
}

namespace {

using Key = std::pair<std::string, std::string>;

// A sender (field 0) or "to" recipient (field 1) of a text.
struct Link {
  int field;
  AddressRef address;
  auto key() const { return std::tie(field, *address.name, *address.email); }
  friend bool operator<(const Link& x, const Link& y) { return x.key() < y.key(); }
  friend bool operator==(const Link& x, const Link& y) { return x.key() == y.key(); }
};

// Each link of a text once, in order; they point into the text.
std::vector<Link> links_of(const std::optional<FtsText>& t) {
  std::vector<Link> out;
  if (!t) return out;
  out.reserve(t->from.size() + t->to.size());
  for (const auto& a : t->from) out.push_back({0, {&a.name, &a.email}});
  for (const auto& a : t->to) out.push_back({1, {&a.name, &a.email}});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool holds(const std::vector<Link>& links, const Link& link) {
  return std::binary_search(links.begin(), links.end(), link);
}

// The ids of distinct addresses, made on first use; one lookup each per
// flush.
class Addresses {
 public:
  explicit Addresses(Connection& tx) : tx_(tx), known_(known_rows(tx)) {}

  std::expected<std::optional<std::int64_t>, StoreError> find(AddressRef a) {
    if (auto it = known_.new_addresses.find(a); it != known_.new_addresses.end()) return it->second;
    if (const auto* held = known_.addresses.find(a)) return held->second;
    auto st = tx_.prepare("SELECT id FROM addresses WHERE email = :email AND name IS :name");
    if (!st) return std::unexpected(st.error());
    auto id = st->bind(":email", *a.email).bind(":name", *a.name).next_value<std::int64_t>();
    if (!id) return std::unexpected(id.error());
    if (*id) known_.new_addresses.emplace(AddressKey{*a.name, *a.email}, **id);
    return *id;
  }

  std::expected<std::int64_t, StoreError> find_or_add(AddressRef a) {
    auto found = find(a);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    auto st = tx_.prepare("INSERT INTO addresses (name, email) VALUES (:name, :email)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":name", *a.name).bind(":email", *a.email).run(); !r) return std::unexpected(r.error());
    const std::int64_t id = tx_.last_insert_rowid();
    known_.new_addresses.emplace(AddressKey{*a.name, *a.email}, id);
    added_.emplace_back(id, AddressKey{*a.name, *a.email});
    return id;
  }

  // The three-letter pieces of the addresses find_or_add wrote, into their
  // full-text table: of the names and addresses folded as a filter's value
  // is (search_fold), so that its pieces find them.
  std::expected<void, StoreError> write_pieces() {
    for (const auto& [id, a] : added_) {
      auto pieces = tx_.prepare("INSERT INTO addresses_fts (rowid, name, email) VALUES (:id, :name, :email)");
      if (!pieces) return std::unexpected(pieces.error());
      if (auto r = pieces->bind(":id", id)
                       .bind(":name", search_fold(a.first.value_or("")))
                       .bind(":email", search_fold(a.second))
                       .run();
          !r) {
        return std::unexpected(r.error());
      }
    }
    return {};
  }

  // The addresses find_or_add wrote, in the order it wrote them.
  const std::vector<std::pair<std::int64_t, AddressKey>>& added() const { return added_; }

  // Removes the address when no entry carries it any more.
  std::expected<void, StoreError> drop_if_unused(std::int64_t id) {
    for (std::string_view sql : {"SELECT 1 FROM email_addresses_new WHERE address_id = :id LIMIT 1",
                                 "SELECT 1 FROM email_addresses WHERE address_id = :id LIMIT 1"}) {
      auto used = tx_.prepare(sql);
      if (!used) return std::unexpected(used.error());
      auto any = used->bind(":id", id).next_value<std::int64_t>();
      if (!any) return std::unexpected(any.error());
      if (*any) return {};
    }
    std::optional<std::string> name;
    std::string email;
    {
      auto row = tx_.prepare("SELECT name, email FROM addresses WHERE id = :id");
      if (!row) return std::unexpected(row.error());
      auto found = row->bind(":id", id).next<std::optional<std::string>, std::string>();
      if (!found) return std::unexpected(found.error());
      if (!*found) return {};
      std::tie(name, email) = std::move(**found);
    }
    auto pieces = tx_.prepare(
        "INSERT INTO addresses_fts (addresses_fts, rowid, name, email) VALUES ('delete', :id, :name, :email)");
    if (!pieces) return std::unexpected(pieces.error());
    if (auto r = pieces->bind(":id", id)
                     .bind(":name", search_fold(name.value_or("")))
                     .bind(":email", search_fold(email))
                     .run();
        !r) {
      return std::unexpected(r.error());
    }
    auto drop = tx_.prepare("DELETE FROM addresses WHERE id = :id");
    if (!drop) return std::unexpected(drop.error());
    if (auto r = drop->bind(":id", id).run(); !r) return std::unexpected(r.error());
    const AddressKey key{std::move(name), std::move(email)};
    known_.new_addresses.erase(key);
    known_.addresses.erase(key);
    return {};
  }

 private:
  Connection& tx_;
  KnownRows& known_;
  std::vector<std::pair<std::int64_t, AddressKey>> added_;
};

// The statement a loop keeps in `kept`: prepared from `sql` on first use,
// and back at its start without bindings on each later one.
std::expected<Statement*, StoreError> reused(Connection& tx, std::optional<Statement>& kept, std::string_view sql) {
  if (kept) {
    kept->reset();
    return &*kept;
  }
  auto made = tx.prepare(sql);
  if (!made) return std::unexpected(made.error());
  return &kept.emplace(std::move(*made));
}

// Folds the small table's links into the large one once they are more
// than `most`. The count is the connection's own tally, taken from the
// table only when unknown.
std::expected<void, StoreError> fold_if_due(Connection& tx, std::size_t most) {
  KnownRows& known = known_rows(tx);
  if (!known.new_links) {
    auto st = tx.prepare("SELECT count(*) FROM email_addresses_new");
    if (!st) return std::unexpected(st.error());
    auto n = st->next_value<std::int64_t>();
    if (!n) return std::unexpected(n.error());
    known.new_links = n->value_or(0);
  }
  if (*known.new_links <= static_cast<std::int64_t>(most)) return {};
  return fold_address_links(tx);
}

std::expected<std::optional<std::int64_t>, StoreError> single(Connection& tx, std::string_view sql) {
  auto st = tx.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto v = st->next_value<std::optional<std::int64_t>>();
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int64_t>();
  return **v;
}

}  // namespace

// The steps of a flush, in the order flush takes them. None but the first
// changes the batch's entries (it gives the new ones their row ids).
struct IndexBatch::Flush {
  Connection& tx;
  Entries& entries;

  // An entry whose text stays as it is needs no index change.
  static bool unchanged(const Entry& e) { return e.wanted && e.indexed && *e.wanted == *e.indexed; }

  std::expected<void, StoreError> number_new_entries();
  std::expected<void, StoreError> update_map();
  std::expected<std::set<std::int64_t>, StoreError> relink_addresses(Addresses& addresses, KnownRows& known);
  std::expected<void, StoreError> write_word_index();
  std::expected<void, StoreError> list_prefix_words(const Addresses& addresses, KnownRows& known);
  std::expected<void, StoreError> widen_blocks();
};

std::expected<void, StoreError> IndexBatch::flush(Connection& tx) {
  if (entries_.empty()) return {};
  auto off = meta_value(tx, fts_off_key);
  if (!off) return std::unexpected(off.error());
  if (*off) {
    entries_.clear();
    return {};
  }
  Flush step{tx, entries_};
  if (auto r = step.number_new_entries(); !r) return r;
  if (auto r = step.update_map(); !r) return r;
  Addresses addresses(tx);
  KnownRows& known = known_rows(tx);
  auto maybe_unused = step.relink_addresses(addresses, known);
  if (!maybe_unused) return std::unexpected(maybe_unused.error());
  if (auto r = addresses.write_pieces(); !r) return r;
  if (auto r = step.write_word_index(); !r) return r;
  for (std::int64_t address : *maybe_unused) {
    if (auto r = addresses.drop_if_unused(address); !r) return r;
  }
  if (auto r = step.list_prefix_words(addresses, known); !r) return r;
  if (auto r = step.widen_blocks(); !r) return r;
  entries_.clear();
  return {};
}

// New e-mails take their row ids newest first: those received after every
// indexed e-mail below the lowest id, the rest above the highest. Their map
// rows are written here.
std::expected<void, StoreError> IndexBatch::Flush::number_new_entries() {
  std::vector<std::pair<const Key*, Entry*>> fresh;
  for (auto& [key, e] : entries) {
    if (!e.rowid && e.wanted) fresh.emplace_back(&key, &e);
  }
  if (fresh.empty()) return {};
  std::sort(fresh.begin(), fresh.end(), [](const auto& x, const auto& y) {
    if (x.second->received_at != y.second->received_at) return x.second->received_at > y.second->received_at;
    return *x.first < *y.first;
  });
  auto lowest = single(tx, "SELECT min(rowid) FROM fts_map");
  if (!lowest) return std::unexpected(lowest.error());
  auto highest = single(tx, "SELECT max(rowid) FROM fts_map");
  if (!highest) return std::unexpected(highest.error());
  auto newest = single(tx, "SELECT max(max_time) FROM fts_blocks");
  if (!newest) return std::unexpected(newest.error());
  std::size_t front = 0;
  if (*lowest && *newest) {
    while (front < fresh.size() && fresh[front].second->received_at > **newest) ++front;
    if (**lowest - static_cast<std::int64_t>(front) < 1) front = 0;
  }
  const std::int64_t first_front = *lowest ? **lowest - static_cast<std::int64_t>(front) : 0;
  const std::int64_t first_back = *highest ? **highest + 1 : fts_first_rowid;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    fresh[i].second->rowid = i < front ? first_front + static_cast<std::int64_t>(i)
                                       : first_back + static_cast<std::int64_t>(i - front);
  }
  auto written = sql::insert_rows(
      tx, "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) VALUES", 4, fresh.size(),
      [&](Statement& st, std::size_t i, int at) {
        st.bind(at, *fresh[i].second->rowid)
            .bind(at + 1, fresh[i].first->first)
            .bind(at + 2, fresh[i].first->second)
            .bind(at + 3, fresh[i].second->thread_id);
      },
      "ON CONFLICT(account_id, email_id) DO NOTHING");
  if (!written) return std::unexpected(written.error());
  if (*written == static_cast<std::int64_t>(fresh.size())) return {};
  // A map row left behind by an e-mail no longer stored keeps its row id
  // and takes the e-mail's thread (what its old entry holds is unknown;
  // the new text is added under the same id).
  for (auto& [key, e] : fresh) {
    auto found = fts_rowid(tx, key->first, key->second);
    if (!found) return std::unexpected(found.error());
    if (!*found || **found == *e->rowid) continue;
    e->rowid = **found;
    auto st = tx.prepare("UPDATE fts_map SET thread_id = :thread WHERE rowid = :rowid");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":thread", e->thread_id).bind(":rowid", *e->rowid).run(); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

// The map rows of removed entries go; an e-mail that moved to another
// thread moves in the map too (the search names a match's thread from the
// map alone).
std::expected<void, StoreError> IndexBatch::Flush::update_map() {
  std::vector<std::int64_t> dropped;
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    if (!e.wanted) dropped.push_back(*e.rowid);
  }
  for (std::int64_t rowid : dropped) {
    auto st = tx.prepare("DELETE FROM fts_map WHERE rowid = :rowid");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":rowid", rowid).run(); !r) return std::unexpected(r.error());
  }
  for (auto& [key, e] : entries) {
    if (!e.rowid || !e.wanted || !e.indexed) continue;
    auto st = tx.prepare("UPDATE fts_map SET thread_id = :thread WHERE rowid = :rowid AND thread_id IS NOT :thread");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":thread", e.thread_id).bind(":rowid", *e.rowid).run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// The addresses each entry carries: the new links first, so that an
// address that moves from one entry to another stays. New links go to the
// small table (folded when due); a link removed may be in either. Gives
// the addresses that lost a link, which may be unused now.
std::expected<std::set<std::int64_t>, StoreError> IndexBatch::Flush::relink_addresses(Addresses& addresses,
                                                                                      KnownRows& known) {
  const std::size_t fold_links = known.fold_links;
  const bool straight = fold_links == 0;
  std::vector<std::tuple<std::int64_t, int, std::int64_t>> linked, unlinked;  // address, field, entry
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    const auto before = links_of(e.indexed);
    const auto after = links_of(e.wanted);
    for (const auto& link : after) {
      if (holds(before, link)) continue;
      auto id = addresses.find_or_add(link.address);
      if (!id) return std::unexpected(id.error());
      linked.emplace_back(*id, link.field, *e.rowid);
    }
    for (const auto& link : before) {
      if (holds(after, link)) continue;
      auto id = addresses.find(link.address);
      if (!id) return std::unexpected(id.error());
      if (*id) unlinked.emplace_back(**id, link.field, *e.rowid);
    }
  }
  // In the table's own order, so that the inserts walk it once.
  std::sort(linked.begin(), linked.end());
  auto added_links = sql::insert_rows(
      tx,
      straight ? "INSERT OR IGNORE INTO email_addresses (address_id, field, entry) VALUES"
               : "INSERT OR IGNORE INTO email_addresses_new (address_id, field, entry) VALUES",
      3, linked.size(), [&](Statement& st, std::size_t i, int at) {
        const auto& [address, field, entry] = linked[i];
        st.bind(at, address).bind(at + 1, field).bind(at + 2, entry);
      });
  if (!added_links) return std::unexpected(added_links.error());
  if (!straight && known.new_links) *known.new_links += *added_links;
  std::set<std::int64_t> maybe_unused;
  for (const auto& [address, field, entry] : unlinked) {
    for (const bool gathered : {true, false}) {
      auto st = tx.prepare(gathered
                               ? "DELETE FROM email_addresses_new WHERE address_id = :a AND field = :f AND entry = :e"
                               : "DELETE FROM email_addresses WHERE address_id = :a AND field = :f AND entry = :e");
      if (!st) return std::unexpected(st.error());
      if (auto r = st->bind(":a", address).bind(":f", field).bind(":e", entry).run(); !r) {
        return std::unexpected(r.error());
      }
      if (tx.changes() > 0) {
        if (gathered && known.new_links) *known.new_links -= tx.changes();
        break;
      }
    }
    maybe_unused.insert(address);
  }
  if (!straight) {
    if (auto r = fold_if_due(tx, fold_links); !r) return std::unexpected(r.error());
  }
  return maybe_unused;
}

// The word index's changes in row id order, each removal before the insert
// under the same id. One row a statement: a statement of several rows
// opens a savepoint, and at each savepoint the full-text tables write what
// they hold so far as a segment of its own, to be merged again later. For
// the same reason the full-text writes come after the statements of
// several rows of the steps before that may fail partway (those after them
// ignore conflicts and open none).
std::expected<void, StoreError> IndexBatch::Flush::write_word_index() {
  struct Op {
    std::int64_t rowid;
    bool insert;
    const FtsText* text;
  };
  std::vector<Op> ops;
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    if (e.indexed) ops.push_back({*e.rowid, false, &*e.indexed});
    if (e.wanted) ops.push_back({*e.rowid, true, &*e.wanted});
  }
  std::sort(ops.begin(), ops.end(),
            [](const Op& x, const Op& y) { return std::tie(x.rowid, x.insert) < std::tie(y.rowid, y.insert); });
  std::optional<Statement> add_entry, remove_entry;
  for (const Op& op : ops) {
    auto st = op.insert ? reused(tx, add_entry,
                                 "INSERT INTO emails_fts (rowid, subject, from_text, to_text, body) "
                                 "VALUES (:rowid, :subject, :from_text, :to_text, :body)")
                        : reused(tx, remove_entry,
                                 "INSERT INTO emails_fts (emails_fts, rowid, subject, from_text, to_text, body) "
                                 "VALUES ('delete', :rowid, :subject, :from_text, :to_text, :body)");
    if (!st) return std::unexpected(st.error());
    (*st)
        ->bind(":rowid", op.rowid)
        .bind(":subject", op.text->subject)
        .bind(":from_text", op.text->from_text)
        .bind(":to_text", op.text->to_text)
        .bind(":body", op.text->body);
    if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// The words a longer prefix may stand for. Words once held stay listed: a
// word no entry holds any more only costs its prefix a futile lookup. The
// sender and recipient fields are their addresses' names and addresses
// joined by blanks, so their words are those of each address apart: an
// address stored before came with its words, and only the addresses this
// flush wrote are cut into words.
std::expected<void, StoreError> IndexBatch::Flush::list_prefix_words(const Addresses& addresses, KnownRows& known) {
  std::set<std::string, std::less<>> words;
  std::optional<WordTokenizer> tokenizer;
  const auto keep = [&](std::string_view w) {
    if (utf8_length(w) < fts_word_prefix_min || known.words.find(w) || words.contains(w)) return;
    words.emplace(w);
  };
  // A text many entries share (a thread's subject) is cut once.
  std::unordered_set<std::string_view> cut_already;
  const auto cut = [&](std::string_view text) -> std::expected<void, StoreError> {
    if (text.empty() || !cut_already.insert(text).second) return {};
    if (!tokenizer) {
      auto made = WordTokenizer::create(tx);
      if (!made) return std::unexpected(made.error());
      tokenizer.emplace(std::move(*made));
    }
    return tokenizer->words(text, keep);
  };
  for (auto& [key, e] : entries) {
    if (!e.rowid || !e.wanted || unchanged(e)) continue;
    for (const std::string* field : {&e.wanted->subject, &e.wanted->body}) {
      if (auto r = cut(*field); !r) return r;
    }
  }
  for (const auto& [id, a] : addresses.added()) {
    if (a.first) {
      if (auto r = cut(*a.first); !r) return r;
    }
    if (auto r = cut(a.second); !r) return r;
  }
  const std::vector<std::string> listed(words.begin(), words.end());
  auto r = sql::insert_rows(tx, "INSERT OR IGNORE INTO fts_words (word) VALUES", 1, listed.size(),
                            [&](Statement& st, std::size_t i, int at) { st.bind(at, listed[i]); });
  if (!r) return std::unexpected(r.error());
  known.new_words.insert(known.new_words.end(), listed.begin(), listed.end());
  return {};
}

// Each block's receipt times widen to its e-mails'; they never narrow.
std::expected<void, StoreError> IndexBatch::Flush::widen_blocks() {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> blocks;
  for (auto& [key, e] : entries) {
    if (!e.rowid || !e.wanted) continue;
    auto [it, added] = blocks.try_emplace(*e.rowid >> fts_block_shift, e.received_at, e.received_at);
    if (!added) {
      it->second.first = std::min(it->second.first, e.received_at);
      it->second.second = std::max(it->second.second, e.received_at);
    }
  }
  for (const auto& [block, times] : blocks) {
    auto st = tx.prepare(
        "INSERT INTO fts_blocks (block, min_time, max_time) VALUES (:block, :lo, :hi) ON CONFLICT(block) DO UPDATE "
        "SET min_time = min(min_time, excluded.min_time), max_time = max(max_time, excluded.max_time)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":block", block).bind(":lo", times.first).bind(":hi", times.second).run(); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

std::expected<void, StoreError> fts_index(Connection& tx, std::string_view account, std::string_view email_id,
                                          const std::optional<FtsText>& old, const FtsText& now,
                                          std::int64_t received_at, std::string_view thread_id) {
  IndexBatch batch;
  if (auto r = batch.index(tx, account, email_id, old, now, received_at, thread_id); !r) return r;
  return batch.flush(tx);
}

std::expected<void, StoreError> fts_remove(Connection& tx, std::string_view account, std::string_view email_id,
                                           const FtsText& old) {
  IndexBatch batch;
  if (auto r = batch.remove(tx, account, email_id, old); !r) return r;
  return batch.flush(tx);
}

void set_address_links_fold(Connection& c, std::size_t links) { known_rows(c).fold_links = links; }

void set_known_rows_budget(Connection& c, std::size_t bytes) {
  KnownRows& known = known_rows(c);
  known.words.set_budget(bytes);
  known.addresses.set_budget(bytes);
}

KnownRowsHeld known_rows_held(Connection& c) {
  const KnownRows& known = known_rows(c);
  return {.words = known.words.size(),
          .addresses = known.addresses.size(),
          .word_bytes = known.words.bytes(),
          .address_bytes = known.addresses.bytes()};
}

std::expected<void, StoreError> fold_address_links(Connection& tx) {
  // Read in the small table's key order, which is the large one's: the
  // insert walks the large table once, from its first page to its last.
  if (auto r = tx.execute("INSERT OR IGNORE INTO email_addresses (address_id, field, entry) "
                          "SELECT address_id, field, entry FROM email_addresses_new ORDER BY address_id, field, entry");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx.execute("DELETE FROM email_addresses_new"); !r) return std::unexpected(r.error());
  known_rows(tx).new_links = 0;
  return {};
}

std::expected<bool, StoreError> index_rebuild_pending(Connection& c) {
  auto v = meta_value(c, fts_rebuild_key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

namespace {

std::expected<void, StoreError> set_meta_key(Connection& tx, std::string_view key, std::string_view value) {
  auto st = tx.prepare(
      "INSERT INTO meta (key, value) VALUES (:key, :value) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(":key", key).bind(":value", value).run(); !r) return std::unexpected(r.error());
  return {};
}

// The full-text table `name` (a constant of this file) empty: by its own
// command, or, when its records are too damaged for the table to open at
// all (its structure record), by giving it the records a new empty table
// of its very definition is made with.
std::expected<void, StoreError> empty_full_text(Connection& tx, std::string_view name) {
  const std::string table(name);
  auto emptied = tx.execute(fmt::format("INSERT INTO {0} ({0}) VALUES ('delete-all')", table));
  if (emptied) return {};
  if (fault_of(StoreError(emptied.error())) != StoreFault::index_damaged) return std::unexpected(emptied.error());
  std::optional<std::string> made;
  {
    // Read whole (and the statement done) before the tables change.
    auto st = tx.prepare_uncached("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::unexpected(st.error());
    auto read = st->bind(1, name).next_value<std::string>();
    if (!read) return std::unexpected(read.error());
    made = std::move(*read);
  }
  const std::string head = "CREATE VIRTUAL TABLE " + table;
  if (!made || !made->starts_with(head)) return std::unexpected(emptied.error());
  const std::string fresh = "CREATE VIRTUAL TABLE temp.index_fresh" + made->substr(head.size());
  for (const std::string& sql :
       {fresh, fmt::format("DELETE FROM main.{}_data", table), fmt::format("DELETE FROM main.{}_idx", table),
        fmt::format("INSERT INTO main.{}_data (id, block) SELECT id, block FROM temp.index_fresh_data", table),
        std::string("DROP TABLE temp.index_fresh")}) {
    if (auto r = tx.execute(sql); !r) return std::unexpected(r.error());
  }
  return {};
}

// Every entry, word, block and address of the index goes, none of them
// read: the entries may hold words no tokenizer of today would give them,
// or the index be damaged. Inside the caller's transaction.
std::expected<void, StoreError> empty_index_tables(Connection& tx) {
  known_rows(tx).forget();
  for (std::string_view sql :
       {"DELETE FROM fts_map", "DELETE FROM fts_blocks", "DELETE FROM fts_words", "DELETE FROM email_addresses",
        "DELETE FROM email_addresses_new", "DELETE FROM addresses"}) {
    if (auto r = tx.execute(sql); !r) return std::unexpected(r.error());
  }
  for (std::string_view table : {"emails_fts", "addresses_fts"}) {
    if (auto r = empty_full_text(tx, table); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> empty_index(Connection& c) {
  return in_tx(c, [](Connection& tx) -> std::expected<void, StoreError> {
    if (auto r = empty_index_tables(tx); !r) return r;
    if (auto r = set_meta_key(tx, fts_rebuild_key, "1"); !r) return r;
    return set_meta_key(tx, fts_words_key, search_text_version());
  });
}

std::expected<void, StoreError> rebuild_index(Connection& c, const std::function<void(int percent)>& progress) {
  // An index whose words were cut by other rules, or by another ICU, can
  // neither be searched nor have an entry removed (a removal cuts the
  // e-mail's text again and must meet the words the entry holds): it is
  // built anew, also when its build was under way.
  auto made_by = meta_value(c, fts_words_key);
  if (!made_by) return std::unexpected(made_by.error());
  if (*made_by != search_text_version()) {
    if (auto r = empty_index(c); !r) return r;
  }
  auto pending = index_rebuild_pending(c);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  auto total = single(c, "SELECT count(*) FROM emails");
  if (!total) return std::unexpected(total.error());
  // The e-mails still to index, newest first, numbered in that order: a
  // chunk is then a range of this list, whatever the e-mails' own keys.
  if (auto r = c.execute(
          "DROP TABLE IF EXISTS temp.index_order; "
          "CREATE TEMP TABLE index_order AS SELECT e.account_id AS account_id, e.id AS id FROM emails e "
          "WHERE NOT EXISTS (SELECT 1 FROM fts_map m WHERE m.account_id = e.account_id AND m.email_id = e.id) "
          "ORDER BY e.received_at DESC, e.account_id, e.id");
      !r) {
    return std::unexpected(r.error());
  }
  auto left = single(c, "SELECT count(*) FROM temp.index_order");
  if (!left) return std::unexpected(left.error());
  const std::int64_t all = total->value_or(0);
  std::int64_t done = all - left->value_or(0);
  const auto report = [&] {
    if (progress) progress(all > 0 ? static_cast<int>(std::min<std::int64_t>(100, done * 100 / all)) : 100);
  };
  report();
  constexpr std::int64_t chunk = 2000;
  std::int64_t after = 0;
  for (;;) {
    std::int64_t read = 0;
    auto step = in_tx(c, [&](Connection& tx) -> std::expected<void, StoreError> {
      auto st = tx.prepare(
          "SELECT o.rowid, e.account_id, e.id, e.received_at, e.subject, e.from_json, e.to_json, "
          "COALESCE(b.text_body, ''), e.thread_id FROM temp.index_order o CROSS JOIN emails e "
          "ON e.account_id = o.account_id AND e.id = o.id "
          "LEFT JOIN email_bodies b ON b.account_id = e.account_id AND b.email_id = e.id "
          "WHERE o.rowid > :after ORDER BY o.rowid LIMIT :chunk");
      if (!st) return std::unexpected(st.error());
      st->bind(":after", after).bind(":chunk", chunk);
      IndexBatch batch;
      for (;;) {
        auto row = st->next<std::int64_t, std::string, std::string, std::int64_t, std::string, std::string, std::string,
                            std::string, std::string>();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto& [order, account, id, received_at, subject, from_json, to_json, body, thread] = **row;
        after = order;
        ++read;
        if (auto r = batch.index(tx, account, id, std::nullopt, fts_text_of(subject, from_json, to_json, body),
                                 received_at, thread);
            !r) {
          return r;
        }
      }
      if (auto r = batch.flush(tx); !r) return r;
      if (read == 0) {
        auto clear = tx.prepare("DELETE FROM meta WHERE key = :key");
        if (!clear) return std::unexpected(clear.error());
        if (auto r = clear->bind(":key", fts_rebuild_key).run(); !r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!step) return step;
    if (read == 0) break;
    done += read;
    report();
  }
  (void)c.execute("DROP TABLE IF EXISTS temp.index_order");
  // The log held one chunk at a time; it goes back to nothing.
  (void)c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

std::expected<void, StoreError> open_index(Connection& c, bool text_index,
                                           const std::function<void(int percent)>& progress) {
  auto off = meta_value(c, fts_off_key);
  if (!off) return std::unexpected(off.error());
  if (!text_index) {
    if (*off) return {};
    return in_tx(c, [](Connection& tx) -> std::expected<void, StoreError> {
      if (auto r = empty_index_tables(tx); !r) return r;
      for (std::string_view key : {fts_off_key, fts_rebuild_key}) {
        auto st = tx.prepare("INSERT INTO meta (key, value) VALUES (:key, '1') ON CONFLICT(key) DO NOTHING");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(":key", key).run(); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }
  if (*off) {
    auto st = c.prepare("DELETE FROM meta WHERE key = :key");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":key", fts_off_key).run(); !r) return std::unexpected(r.error());
  }
  return rebuild_index(c, progress);
}

}  // namespace vantle::store::writer

namespace vantle::store {

namespace {

// The compiled match text of one statement's calls, kept by SQLite beside
// the constant argument it came from.
struct CompiledMatch {
  WordTokenizer words;
  TextQuery query;
};

void text_holds(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 5 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "vantle_text_holds needs a match text and four fields", -1);
    return;
  }
  const auto text = [&](int i) -> std::string_view {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[i]))) : std::string_view();
  };
  std::unique_ptr<CompiledMatch> made;
  auto* compiled = static_cast<CompiledMatch*>(sqlite3_get_auxdata(ctx, 0));
  if (!compiled) {
    auto words = WordTokenizer::create(sqlite3_context_db_handle(ctx));
    if (!words) {
      sqlite3_result_error(ctx, words.error().message().c_str(), -1);
      return;
    }
    auto query = TextQuery::parse(*words, text(0));
    if (!query) {
      sqlite3_result_error(ctx, query.error().message().c_str(), -1);
      return;
    }
    made = std::make_unique<CompiledMatch>(CompiledMatch{std::move(*words), std::move(*query)});
    compiled = made.get();
  }
  const std::string from = writer::fts_text_of("", text(2), "", "").from_text;
  const std::string to = writer::fts_text_of("", "", text(3), "").to_text;
  const bool body_known = sqlite3_value_type(argv[4]) != SQLITE_NULL;
  const std::string_view fields[] = {text(1), from, to, text(4)};
  auto held = compiled->query.holds(compiled->words, std::span(fields).first(body_known ? 4 : 3));
  if (!held) {
    sqlite3_result_error(ctx, held.error().message().c_str(), -1);
  } else {
    sqlite3_result_int(ctx, *held ? 1 : 0);
  }
  // Last: SQLite may drop the kept value at once.
  if (made) sqlite3_set_auxdata(ctx, 0, made.release(), [](void* p) { delete static_cast<CompiledMatch*>(p); });
}

// The connections that have the text check. Never destroyed, as the index
// cache's table: a connection held by a static closes during exit, maybe
// after this file's statics would have gone, and drops its place here.
struct DefinedOn {
  std::recursive_mutex mutex;
  std::set<sqlite3*> connections;
};
DefinedOn& defined() {
  static auto* const on = new DefinedOn;
  return *on;
}

}  // namespace

std::expected<void, StoreError> define_text_holds(Connection& c) {
  auto& [defined_mutex, defined_on] = defined();
  std::lock_guard lock(defined_mutex);
  sqlite3* db = c.handle();
  if (defined_on.contains(db)) return {};
  // The function's user data is its marker: SQLite drops it with the
  // connection, and with it the connection's place in the set.
  auto* marker = new sqlite3*(db);
  const int rc = sqlite3_create_function_v2(db, "vantle_text_holds", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC, marker,
                                            text_holds, nullptr, nullptr, [](void* p) {
                                              auto* db_of = static_cast<sqlite3**>(p);
                                              {
                                                std::lock_guard inner(defined().mutex);
                                                defined().connections.erase(*db_of);
                                              }
                                              delete db_of;
                                            });
  if (rc != SQLITE_OK) return std::unexpected(StoreError(SqliteError{rc, "the text check cannot be defined"}));
  defined_on.insert(db);
  return {};
}

}  // namespace vantle::store
