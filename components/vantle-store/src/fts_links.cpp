// The links of the index entries to the addresses they carry: the ids of
// the distinct addresses (with their three-letter pieces), the links a
// flush adds and removes, and the fold of the new links into the large
// table.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "fts.hpp"
#include "fts_flush.hpp"
#include "fts_known_rows.hpp"
#include "search_text.hpp"
#include "sql_support.hpp"

namespace vantle::store::writer {

namespace {

// A sender (field 0) or "to" recipient (field 1) of a text.
struct Link {
  int field;
  detail::AddressRef address;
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

// Folds the small table's links into the large one once they are more
// than `most`. The count is the connection's own tally, taken from the
// table only when unknown.
std::expected<void, StoreError> fold_if_due(Connection& tx, std::size_t most) {
  detail::KnownRows& known = detail::known_rows(tx);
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

}  // namespace

namespace fts_detail {

std::optional<std::int64_t> Addresses::cached(AddressRef a) {
  if (auto it = known_.new_addresses.find(a); it != known_.new_addresses.end()) return it->second;
  if (const auto* held = known_.addresses.find(a)) return held->second;
  return std::nullopt;
}

std::expected<std::optional<std::int64_t>, StoreError> Addresses::find(AddressRef a) {
  if (auto id = cached(a)) return id;
  auto st = tx_.prepare("SELECT id FROM addresses WHERE email = :email AND name IS :name");
  if (!st) return std::unexpected(st.error());
  auto id = st->bind(":email", *a.email).bind(":name", *a.name).next_value<std::int64_t>();
  if (!id) return std::unexpected(id.error());
  if (*id) known_.new_addresses.emplace(AddressKey{*a.name, *a.email}, **id);
  return *id;
}

std::expected<std::vector<std::int64_t>, StoreError> Addresses::find_or_add(std::span<const AddressRef> wanted) {
  std::vector<std::int64_t> ids(wanted.size());
  // Those the caches do not know, each once, and where each is wanted.
  std::vector<AddressRef> unknown;
  std::vector<std::pair<std::size_t, std::size_t>> waiting;  // wanted, unknown
  {
    std::unordered_map<AddressRef, std::size_t, detail::AddressHash, detail::AddressEqual> place;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const AddressRef& a = wanted[i];
      if (auto id = cached(a)) {
        ids[i] = *id;
      } else {
        auto [at, fresh] = place.try_emplace(a, unknown.size());
        if (fresh) unknown.push_back(a);
        waiting.emplace_back(i, at->second);
      }
    }
  }
  if (unknown.empty()) return ids;
  // Looked up a chunk at a time: places a short chunk lacks are NULL, which
  // no address matches.
  static const std::string lookup = [] {
    std::string sql = "WITH wanted(i, name, email) AS (VALUES ";
    for (std::size_t k = 0; k < lookup_chunk; ++k) {
      sql += fmt::format("{}(?{}, ?{}, ?{})", k ? ", " : "", 3 * k + 1, 3 * k + 2, 3 * k + 3);
    }
    return sql +
           ") SELECT wanted.i, a.id FROM wanted CROSS JOIN addresses a "
           "ON a.email = wanted.email AND a.name IS wanted.name";
  }();
  std::vector<std::optional<std::int64_t>> found(unknown.size());
  for (std::size_t at = 0; at < unknown.size(); at += lookup_chunk) {
    auto st = tx_.prepare(lookup);
    if (!st) return std::unexpected(st.error());
    const std::size_t n = std::min(lookup_chunk, unknown.size() - at);
    for (std::size_t k = 0; k < n; ++k) {
      const int place = static_cast<int>(3 * k + 1);
      st->bind(place, static_cast<std::int64_t>(at + k))
          .bind(place + 1, *unknown[at + k].name)
          .bind(place + 2, *unknown[at + k].email);
    }
    for (;;) {
      auto row = st->next<std::int64_t, std::int64_t>();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto& id = found[static_cast<std::size_t>(std::get<0>(**row))];
      if (!id) id = std::get<1>(**row);
    }
  }
  // The new ones take the ids after the highest, as rows without one
  // would, in the order they were first met. The insert ignores conflicts
  // (none can be, above the highest id), so it opens no savepoint.
  std::vector<std::size_t> added;
  for (std::size_t u = 0; u < unknown.size(); ++u) {
    if (found[u]) {
      known_.new_addresses.emplace(AddressKey{*unknown[u].name, *unknown[u].email}, *found[u]);
    } else {
      added.push_back(u);
    }
  }
  if (!added.empty()) {
    auto highest = single(tx_, "SELECT max(id) FROM addresses");
    if (!highest) return std::unexpected(highest.error());
    const std::int64_t first = highest->value_or(0) + 1;
    auto written = sql::insert_rows(
        tx_, "INSERT OR IGNORE INTO addresses (id, name, email) VALUES", 3, added.size(),
        [&](Statement& st, std::size_t i, int place) {
          const AddressRef& a = unknown[added[i]];
          st.bind(place, first + static_cast<std::int64_t>(i)).bind(place + 1, *a.name).bind(place + 2, *a.email);
        });
    if (!written) return std::unexpected(written.error());
    for (std::size_t i = 0; i < added.size(); ++i) {
      const AddressRef& a = unknown[added[i]];
      const std::int64_t id = first + static_cast<std::int64_t>(i);
      found[added[i]] = id;
      known_.new_addresses.emplace(AddressKey{*a.name, *a.email}, id);
      added_.emplace_back(id, AddressKey{*a.name, *a.email});
    }
  }
  for (const auto& [i, u] : waiting) ids[i] = *found[u];
  return ids;
}

std::expected<void, StoreError> Addresses::write_pieces() {
  std::optional<Statement> pieces;
  for (const auto& [id, a] : added_) {
    auto st = reused(tx_, pieces, "INSERT INTO addresses_fts (rowid, name, email) VALUES (?1, ?2, ?3)");
    if (!st) return std::unexpected(st.error());
    if (auto r = (*st)->bind(1, id).bind(2, search_fold(a.first.value_or(""))).bind(3, search_fold(a.second)).run();
        !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

std::expected<void, StoreError> Addresses::drop_if_unused(std::int64_t id) {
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
  if (auto r =
          pieces->bind(":id", id).bind(":name", search_fold(name.value_or(""))).bind(":email", search_fold(email)).run();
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

}  // namespace fts_detail

// The addresses each entry carries: the new links first, so that an
// address that moves from one entry to another stays. New links go to the
// small table (folded when due); a link removed may be in either. Gives
// the addresses that lost a link, which may be unused now.
std::expected<std::set<std::int64_t>, StoreError> IndexBatch::Flush::relink_addresses(fts_detail::Addresses& addresses,
                                                                                      detail::KnownRows& known) {
  const std::size_t fold_links = known.fold_links;
  const bool straight = fold_links == 0;
  std::vector<std::tuple<std::int64_t, int, std::int64_t>> linked, unlinked;  // address, field, entry
  std::vector<std::tuple<detail::AddressRef, int, std::int64_t>> adding;
  for (auto& [key, e] : entries) {
    if (!e.rowid || unchanged(e)) continue;
    const auto before = links_of(e.indexed);
    const auto after = links_of(e.wanted);
    for (const auto& link : after) {
      if (!holds(before, link)) adding.emplace_back(link.address, link.field, *e.rowid);
    }
    for (const auto& link : before) {
      if (holds(after, link)) continue;
      auto id = addresses.find(link.address);
      if (!id) return std::unexpected(id.error());
      if (*id) unlinked.emplace_back(**id, link.field, *e.rowid);
    }
  }
  // The addresses of the new links, those not known yet looked up and
  // written together.
  std::vector<detail::AddressRef> wanted;
  wanted.reserve(adding.size());
  for (const auto& [address, field, entry] : adding) wanted.push_back(address);
  auto ids = addresses.find_or_add(wanted);
  if (!ids) return std::unexpected(ids.error());
  linked.reserve(adding.size());
  for (std::size_t i = 0; i < adding.size(); ++i) {
    linked.emplace_back((*ids)[i], std::get<1>(adding[i]), std::get<2>(adding[i]));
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

void set_address_links_fold(Connection& c, std::size_t links) { detail::known_rows(c).fold_links = links; }

std::expected<void, StoreError> fold_address_links(Connection& tx) {
  // Read in the small table's key order, which is the large one's: the
  // insert walks the large table once, from its first page to its last.
  if (auto r = tx.execute("INSERT OR IGNORE INTO email_addresses (address_id, field, entry) "
                          "SELECT address_id, field, entry FROM email_addresses_new ORDER BY address_id, field, entry");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx.execute("DELETE FROM email_addresses_new"); !r) return std::unexpected(r.error());
  detail::known_rows(tx).new_links = 0;
  return {};
}

}  // namespace vantle::store::writer
