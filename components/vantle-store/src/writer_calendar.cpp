// Contacts with their addresses, calendars, and events with their
// occurrences: stored as the sync engine derived them, the full card or
// event JSON kept unchanged beside the columns that lists need.
#include <vantle/base/log.hpp>

#include "log.hpp"
#include "reader_text.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::writer {

// Each contact is written in two steps: its row is inserted or updated in place, then its address
// rows are deleted and built anew from `c.emails`. The first error returns at once with the
// earlier contacts already written, so the caller's transaction has to be rolled back. An empty
// span succeeds and changes nothing.
std::expected<void, StoreError> upsert_contact(Connection& tx, std::string_view account,
                                               std::span<const ContactRow> rows) {
  for (const ContactRow& c : rows) {
    auto r = sql::run(tx,
                      "INSERT INTO contacts (account_id, id, address_book_id, jscontact, display_name, org) "
                      "VALUES (:account, :id, :book, :jscontact, :name, :org) "
                      "ON CONFLICT(account_id, id) DO UPDATE SET address_book_id = excluded.address_book_id, "
                      "jscontact = excluded.jscontact, display_name = excluded.display_name, org = excluded.org",
                      [&](Statement& st) {
                        st.bind(":account", account)
                            .bind(":id", c.id)
                            .bind(":book", c.address_book_id)
                            .bind(":jscontact", c.jscontact)
                            .bind(":name", c.display_name)
                            .bind(":org", c.org);
                      });
    if (!r) return r;
    // The old addresses go before the new ones come. An address dropped from the card would
    // otherwise stay, and the MAX in the insert below would carry over a default mark from the
    // previous version of the card.
    r = sql::run_for_id(tx, {"DELETE FROM contact_emails WHERE account_id = :account AND contact_id = :id"}, account,
                        c.id);
    if (!r) return r;
    for (const ContactEmail& e : c.emails) {
      // The normalised form is what is stored and what decides whether two entries are the same;
      // the address as written remains in `jscontact`.
      const std::string email = text::normalize_address(e.email);
      // An entry that normalises to nothing gets no row, while the contact itself is kept.
      if (email.empty()) continue;
      // Two entries of one card that normalise alike are one address,
      // default when either was.
      r = sql::run(
          tx,
          "INSERT INTO contact_emails (account_id, contact_id, email, is_default) "
          "VALUES (:account, :id, :email, :is_default) "
          "ON CONFLICT(account_id, contact_id, email) DO UPDATE SET "
          "is_default = MAX(is_default, excluded.is_default)",
          [&](Statement& st) {
            // For two entries that normalise alike, the first with `is_default` 0 and the second
            // with 1, the second insert meets the first row and sets MAX(0, 1) = 1. In the
            // opposite order the result is 1 as well.
            st.bind(":account", account).bind(":id", c.id).bind(":email", email).bind(":is_default", e.is_default);
          });
      if (!r) return r;
    }
  }
  return {};
}

// Both tables are cleared for each id, the addresses by `contact_id`. apply_batch calls this after
// upsert_contact, so a contact that a batch both writes and deletes ends up deleted.
std::expected<void, StoreError> delete_contact(Connection& tx, std::string_view account,
                                               std::span<const std::string> ids) {
  return sql::run_per_id(tx,
                         {"DELETE FROM contacts WHERE account_id = :account AND id = :id",
                          "DELETE FROM contact_emails WHERE account_id = :account AND contact_id = :id"},
                         account, ids);
}

// The update happens in place on (account_id, id) and touches this table alone, so a renamed or
// recoloured calendar needs no work on its events.
std::expected<void, StoreError> upsert_calendar(Connection& tx, std::string_view account,
                                                std::span<const CalendarRow> rows) {
  for (const CalendarRow& k : rows) {
    auto r = sql::run(tx,
                      "INSERT INTO calendars (account_id, id, name, color, is_visible) "
                      "VALUES (:account, :id, :name, :color, :visible) "
                      "ON CONFLICT(account_id, id) DO UPDATE SET name = excluded.name, color = excluded.color, "
                      "is_visible = excluded.is_visible",
                      [&](Statement& st) {
                        st.bind(":account", account)
                            .bind(":id", k.id)
                            .bind(":name", k.name)
                            .bind(":color", k.color)
                            .bind(":visible", k.is_visible);
                      });
    if (!r) return r;
  }
  return {};
}

// In a batch this runs after upsert_calendar, so an id found in both lists ends up without a row.
// An id that is not stored matches nothing and is no error.
std::expected<void, StoreError> delete_calendar(Connection& tx, std::string_view account,
                                                std::span<const std::string> ids) {
  return sql::run_per_id(tx, {"DELETE FROM calendars WHERE account_id = :account AND id = :id"}, account, ids);
}

// The event row is updated in place, then its occurrences are replaced as a set. Nothing is worked
// out from `recurrence` here: the occurrence rows are exactly those handed over in
// `e.occurrences`, less the repeats, and an event with an empty list is left with no occurrences.
std::expected<void, StoreError> upsert_event(Connection& tx, std::string_view account, std::span<const EventRow> rows) {
  for (const EventRow& e : rows) {
    auto r = sql::run(
        tx,
        "INSERT INTO calendar_events (account_id, id, calendar_id, jscalendar, title, start_utc, is_all_day, "
        "has_recurrence, location, recurrence) VALUES (:account, :id, :calendar, :jscalendar, :title, :start, "
        ":all_day, :recurs, :location, :recurrence) ON CONFLICT(account_id, id) DO UPDATE SET "
        "calendar_id = excluded.calendar_id, jscalendar = excluded.jscalendar, title = excluded.title, "
        "start_utc = excluded.start_utc, is_all_day = excluded.is_all_day, has_recurrence = excluded.has_recurrence, "
        "location = excluded.location, recurrence = excluded.recurrence",
        [&](Statement& st) {
          st.bind(":account", account)
              .bind(":id", e.id)
              .bind(":calendar", e.calendar_id)
              .bind(":jscalendar", e.jscalendar)
              .bind(":title", e.title)
              .bind(":start", e.start_utc)
              .bind(":all_day", e.is_all_day)
              .bind(":recurs", e.has_recurrence)
              .bind(":location", e.location)
              .bind(":recurrence", e.recurrence);
        });
    if (!r) return r;
    // Occurrences of an earlier version have to go first: a moved or shortened series would
    // otherwise keep its old dates beside the new ones, and the plain INSERT below has no conflict
    // clause to replace them.
    r = sql::run_for_id(tx, {"DELETE FROM calendar_occurrences WHERE account_id = :account AND event_id = :id"},
                        account, e.id);
    if (!r) return r;
    // Occurrences are told apart by `instance_utc` alone, and the first of each is kept. With
    // instances 100, 200 and 100 the third is logged and dropped, even when its start or end
    // differs from the first's.
    const auto kept = sql::first_of_each(
        std::span<const OccurrenceRow>(e.occurrences), [](const OccurrenceRow& o) { return o.instance_utc; },
        [&](const OccurrenceRow& o) {
          log.debug("repeated occurrence instance skipped",
                    {{"account", account}, {"event", e.id}, {"instance", o.instance_utc}});
        });
    // The kept entries are pointers into `e.occurrences`, which stays unchanged while they are
    // written.
    for (const OccurrenceRow* o : kept) {
      r = sql::run(tx,
                   "INSERT INTO calendar_occurrences (account_id, event_id, start_utc, end_utc, instance_utc) "
                   "VALUES (:account, :id, :start, :end, :instance)",
                   [&](Statement& st) {
                     st.bind(":account", account)
                         .bind(":id", e.id)
                         .bind(":start", o->start_utc)
                         .bind(":end", o->end_utc)
                         .bind(":instance", o->instance_utc);
                   });
      if (!r) return r;
    }
  }
  return {};
}

// The occurrences are removed by `event_id` along with the event, so none is left without its
// event. As with contacts, a batch deletes after it writes, and the deletion wins.
std::expected<void, StoreError> delete_event(Connection& tx, std::string_view account,
                                             std::span<const std::string> ids) {
  return sql::run_per_id(tx,
                         {"DELETE FROM calendar_events WHERE account_id = :account AND id = :id",
                          "DELETE FROM calendar_occurrences WHERE account_id = :account AND event_id = :id"},
                         account, ids);
}

}  // namespace vantle::store::writer
