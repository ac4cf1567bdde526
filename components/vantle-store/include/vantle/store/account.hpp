// Account: one JMAP account of the session as the store keeps it and the
// interface shows it. Plain value; any thread.
#pragma once

#include <string>
#include <type_traits>

#include <vantle/json/record.hpp>

namespace vantle::store {

struct Account {
  std::string id;
  std::string name;  // a display name with the address in angle brackets, or a bare address
  bool is_personal = true;
  bool is_read_only = false;
  friend bool operator==(const Account&, const Account&) = default;
};

constexpr auto json_record(std::type_identity<Account>) {
  using json::field;
  return json::record("Account", field("id", &Account::id), field("name", &Account::name),
                      field("isPersonal", &Account::is_personal), field("isReadOnly", &Account::is_read_only));
}

}  // namespace vantle::store
