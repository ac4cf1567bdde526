// The JMAP session resource (RFC 8620 section 2) as the session endpoint
// returns it: capabilities, accounts and the URLs of the server.
// Plain values, read from the reply text only; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>

namespace vantle::jmap {

// One entry of `accounts`.
struct SessionAccount {
  std::string name;
  bool is_personal = false;
  bool is_read_only = false;
  // Capability URN to the account-level capability object as sent; only
  // the presence of a key is used.
  std::map<std::string, json::Value> account_capabilities;
  friend bool operator==(const SessionAccount&, const SessionAccount&) = default;
};

constexpr auto json_record(std::type_identity<SessionAccount>) {
  using A = SessionAccount;
  return json::record("SessionAccount", json::field("name", &A::name), json::field("isPersonal", &A::is_personal),
                      json::field("isReadOnly", &A::is_read_only),
                      json::field("accountCapabilities", &A::account_capabilities, json::defaulted));
}

struct Session {
  // Capability URN to the server's capability object, kept as sent.
  std::map<std::string, json::Value> capabilities;
  // Account id to account; walked in ascending id order.
  std::map<std::string, SessionAccount> accounts;
  std::map<std::string, std::string> primary_accounts;
  std::string api_url;
  std::string download_url;
  std::string upload_url;
  std::optional<std::string> event_source_url;
  std::string state;
  std::optional<std::string> username;
  friend bool operator==(const Session&, const Session&) = default;
};

constexpr auto json_record(std::type_identity<Session>) {
  using S = Session;
  using json::field;
  return json::record("Session", field("capabilities", &S::capabilities), field("accounts", &S::accounts),
                      field("primaryAccounts", &S::primary_accounts, json::defaulted), field("apiUrl", &S::api_url),
                      field("downloadUrl", &S::download_url), field("uploadUrl", &S::upload_url),
                      field("eventSourceUrl", &S::event_source_url), field("state", &S::state),
                      field("username", &S::username));
}

inline constexpr std::string_view core_capability = "urn:ietf:params:jmap:core";
inline constexpr std::string_view mail_capability = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view contacts_capability = "urn:ietf:params:jmap:contacts";
inline constexpr std::string_view calendars_capability = "urn:ietf:params:jmap:calendars";

}  // namespace vantle::jmap
