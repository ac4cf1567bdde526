// Fetched JMAP objects as the store's rows: e-mails with their attachments,
// calendar events with their occurrences, contact cards (an opened e-mail's
// body is the core's body_from_email). The converters never fail: an object
// they cannot use is left out with a warning (target vantle_sync::convert),
// and the lists they return hold one row per object id, the last one received,
// in ascending byte order of the id (attachments keep their order).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <vantle/jmap/email.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/rows.hpp>

namespace vantle::sync {

std::vector<store::EmailRow> email_rows(std::span<const jmap::JmapEmail> emails);

// The parts with a blob id; a repeated part id (the part's blob id when it
// has none) keeps the first part.
std::vector<store::AttachmentRow> attachment_rows(std::span<const jmap::JmapBodyPart> parts);

// `events` are the elements of a CalendarEvent/get list; the occurrences are
// those in [window_start, window_end] (occurrence_window of the present).
std::vector<store::EventRow> event_rows(std::span<const json::Value> events, std::int64_t window_start,
                                        std::int64_t window_end);

// `cards` are the elements of a ContactCard/get list; a card in no address
// book gets `fallback_address_book_id` (the book a query asked for).
std::vector<store::ContactRow> contact_rows(std::span<const json::Value> cards,
                                            std::optional<std::string_view> fallback_address_book_id);

}  // namespace vantle::sync
