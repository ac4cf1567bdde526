// The contact and calendar records the store's reads return and the
// interface writes as JSON: contacts, recipient suggestions and agenda
// entries. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>

namespace vantle::store {

struct Contact {
  std::string id;
  std::string account_id;
  std::string display_name;
  std::vector<std::string> emails;  // normalised addresses, the default one first
  std::optional<std::string> org;
  friend bool operator==(const Contact&, const Contact&) = default;
};

constexpr auto json_record(std::type_identity<Contact>) {
  using C = Contact;
  using json::field;
  return json::record("Contact", field("id", &C::id), field("accountId", &C::account_id),
                      field("displayName", &C::display_name), field("emails", &C::emails),
                      field("org", &C::org, json::always));
}

// One recipient suggestion.
struct AutocompleteHit {
  std::string display_name;
  std::string email;
  friend bool operator==(const AutocompleteHit&, const AutocompleteHit&) = default;
};

constexpr auto json_record(std::type_identity<AutocompleteHit>) {
  using H = AutocompleteHit;
  return json::record("AutocompleteHit", json::field("displayName", &H::display_name), json::field("email", &H::email));
}

// One occurrence of a calendar event: a recurring event gives one record per
// occurrence, each with the occurrence's own start and end.
struct CalendarEvent {
  std::string id;  // the event's id
  std::string account_id;
  std::string calendar_id;
  std::string title;
  std::int64_t start_utc = 0;  // Unix seconds
  std::int64_t end_utc = 0;
  bool is_all_day = false;
  std::optional<std::string> location;
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

constexpr auto json_record(std::type_identity<CalendarEvent>) {
  using E = CalendarEvent;
  using json::field;
  return json::record("CalendarEvent", field("id", &E::id), field("accountId", &E::account_id),
                      field("calendarId", &E::calendar_id), field("title", &E::title), field("startUtc", &E::start_utc),
                      field("endUtc", &E::end_utc), field("isAllDay", &E::is_all_day),
                      field("location", &E::location, json::always));
}

}  // namespace vantle::store
