// The standard method results: /get, /changes, /query and /set (RFC 8620
// section 5), with the per-object refusal of a set call. Read only from the
// parsed arguments of a method response. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

// The result of a /get call; T is the element record, or json::Value for
// objects taken whole (calendar events, contact cards).
template <class T>
struct GetResponse {
  std::string account_id;
  std::string state;
  std::vector<T> list;
  std::vector<std::string> not_found;
  friend bool operator==(const GetResponse&, const GetResponse&) = default;
};

template <class T>
constexpr auto json_record(std::type_identity<GetResponse<T>>) {
  using G = GetResponse<T>;
  return json::record("GetResponse", json::field("accountId", &G::account_id), json::field("state", &G::state),
                      json::field("list", &G::list, json::defaulted),
                      json::field("notFound", &G::not_found, json::defaulted));
}

struct ChangesResponse {
  std::string account_id;
  std::string old_state;
  std::string new_state;
  bool has_more_changes = false;
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::vector<std::string> destroyed;
  friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

constexpr auto json_record(std::type_identity<ChangesResponse>) {
  using C = ChangesResponse;
  using json::defaulted;
  using json::field;
  return json::record("ChangesResponse", field("accountId", &C::account_id), field("oldState", &C::old_state),
                      field("newState", &C::new_state), field("hasMoreChanges", &C::has_more_changes, defaulted),
                      field("created", &C::created, defaulted), field("updated", &C::updated, defaulted),
                      field("destroyed", &C::destroyed, defaulted));
}

struct QueryResponse {
  std::string account_id;
  std::string query_state;
  bool can_calculate_changes = false;
  std::uint64_t position = 0;
  std::vector<std::string> ids;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

constexpr auto json_record(std::type_identity<QueryResponse>) {
  using Q = QueryResponse;
  using json::defaulted;
  using json::field;
  return json::record("QueryResponse", field("accountId", &Q::account_id), field("queryState", &Q::query_state),
                      field("canCalculateChanges", &Q::can_calculate_changes, defaulted),
                      field("position", &Q::position, defaulted), field("ids", &Q::ids, defaulted),
                      field("total", &Q::total), field("limit", &Q::limit));
}

// One refused object of a set call.
struct SetError {
  std::string type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> properties;
  friend bool operator==(const SetError&, const SetError&) = default;
};

constexpr auto json_record(std::type_identity<SetError>) {
  return json::record("SetError", json::field("type", &SetError::type),
                      json::field("description", &SetError::description),
                      json::field("properties", &SetError::properties));
}

// Servers send null for empty result members (RFC 8620 allows it), so the
// six result fields read null like an absent key.
struct SetResponse {
  std::string account_id;
  std::optional<std::string> old_state;
  std::string new_state;
  // Creation id to the properties the server set (among them `id`), kept
  // whatever their kind, null included.
  std::map<std::string, json::Value> created;
  // Id to the properties the server changed beyond those asked; a null
  // entry holds no value.
  std::map<std::string, std::optional<json::Value>> updated;
  std::vector<std::string> destroyed;
  std::map<std::string, SetError> not_created;
  std::map<std::string, SetError> not_updated;
  std::map<std::string, SetError> not_destroyed;
  friend bool operator==(const SetResponse&, const SetResponse&) = default;
};

constexpr auto json_record(std::type_identity<SetResponse>) {
  using S = SetResponse;
  using json::defaulted;
  using json::field;
  using json::null_as_default;
  return json::record("SetResponse", field("accountId", &S::account_id), field("oldState", &S::old_state),
                      field("newState", &S::new_state), field("created", &S::created, defaulted, null_as_default),
                      field("updated", &S::updated, defaulted, null_as_default),
                      field("destroyed", &S::destroyed, defaulted, null_as_default),
                      field("notCreated", &S::not_created, defaulted, null_as_default),
                      field("notUpdated", &S::not_updated, defaulted, null_as_default),
                      field("notDestroyed", &S::not_destroyed, defaulted, null_as_default));
}

// The server's id of the object created under `creation_id`: the string
// member `id` of that entry of `created`; no value in every other case.
// The view lives as long as `response`.
std::optional<std::string_view> json_object_id(const SetResponse& response, std::string_view creation_id);

}  // namespace vantle::jmap
