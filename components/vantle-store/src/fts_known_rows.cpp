// The settings of the known-rows cache and what it holds, for the store's
// options and the tests.
#include "fts_known_rows.hpp"

namespace vantle::store::writer {

void set_known_rows_budget(Connection& c, std::size_t bytes) {
  detail::KnownRows& known = detail::known_rows(c);
  known.words.set_budget(bytes);
  known.addresses.set_budget(bytes);
}

KnownRowsHeld known_rows_held(Connection& c) {
  const detail::KnownRows& known = detail::known_rows(c);
  return {.words = known.words.size(),
          .addresses = known.addresses.size(),
          .word_bytes = known.words.bytes(),
          .address_bytes = known.addresses.bytes()};
}

}  // namespace vantle::store::writer
