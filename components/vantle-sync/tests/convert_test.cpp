/*
 * Builds JMAP e-mails, attachments, calendar events and contact cards from JSON text, converts
 * them to store rows and compares the rows with literal values. Two helpers parse the input, so a
 * case spells out little more than the members it is about. The e-mail, event and contact
 * conversions are held to a common pattern: rows come out sorted by id, and an input that cannot
 * become a row is logged and skipped while the rest of the batch is converted. Events are also
 * expanded into occurrences within a time window, and what is stored for a repeating event must
 * expand to the same occurrences again.
 */
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/expand.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/test/log_capture.hpp>

namespace vantle::sync {
namespace {

using vantle::test::LogCapture;

// Takes the extra members as bare JSON text without outer braces and splices them behind the four
// fixed ones; the comma is added only when there is something to splice. A text that does not
// decode fails the test through EXPECT and yields a default e-mail, so the caller still runs on.
jmap::JmapEmail email(const std::string& members) {
  auto e = json::deserialize_record_from_text<jmap::JmapEmail>(
      R"({"id":"e1","blobId":"b1","threadId":"t1","receivedAt":"2024-05-01T08:00:00Z")" +
      (members.empty() ? "" : "," + members) + "}");
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : jmap::JmapEmail{};
}

// A text that does not parse is reported and replaced by a null value, which keeps the later
// values at their positions.
std::vector<json::Value> values(std::initializer_list<const char*> texts) {
  std::vector<json::Value> out;
  for (const char* t : texts) {
    auto v = json::parse(t);
    EXPECT_TRUE(v) << t;
    out.push_back(v ? std::move(*v) : json::Value());
  }
  return out;
}

TEST(EmailRows, FieldsFromTheEmail) {
  const std::vector<jmap::JmapEmail> in = {email(
      R"("mailboxIds":{"m2":true,"m1":true,"m3":false},"keywords":{"$seen":true,"$flagged":false},"size":2048,)"
      R"("sentAt":"2024-05-01T09:59:00+02:00","subject":"Hi","preview":"Hello","messageId":["<a@x>","<b@x>"],)"
      R"("inReplyTo":[],"from":[{"name":"Ann","email":"ann@x.example"}],"to":[{"email":"bob@x.example"}],)"
      R"("hasAttachment":true,"attachments":[{"partId":"2","blobId":"B2","type":"image/png","name":"a.png","size":10}])")};
  const auto rows = email_rows(in);
  ASSERT_EQ(rows.size(), 1u);
  const store::EmailRow& r = rows[0];
  EXPECT_EQ(r.id, "e1");
  EXPECT_EQ(r.thread_id, "t1");
  EXPECT_EQ(r.blob_id, "b1");
  EXPECT_EQ(r.message_id, "<a@x>");
  // An empty inReplyTo list counts as no value, while a messageId list with two entries gives its
  // first.
  EXPECT_EQ(r.in_reply_to, std::nullopt);
  EXPECT_EQ(r.subject, "Hi");
  EXPECT_EQ(r.preview, "Hello");
  EXPECT_EQ(r.from, (std::vector<jmap::EmailAddress>{{"Ann", "ann@x.example"}}));
  EXPECT_EQ(r.to, (std::vector<jmap::EmailAddress>{{std::nullopt, "bob@x.example"}}));
  EXPECT_TRUE(r.cc.empty());
  // 09:59 at +02:00 is 07:59 UTC, so the sent time lies 60 seconds before the received time of
  // 08:00 UTC.
  EXPECT_EQ(r.sent_at, 1714550340);
  EXPECT_EQ(r.received_at, 1714550400);
  EXPECT_EQ(r.size, 2048u);
  EXPECT_TRUE(r.has_attachment);
  // A keyword set to false stays in the map with its value, whereas a mailbox id set to false (m3)
  // is left out of the list below, which is also sorted.
  EXPECT_EQ(r.keywords, (std::map<std::string, bool>{{"$flagged", false}, {"$seen", true}}));
  EXPECT_EQ(r.mailbox_ids, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].name, "a.png");

  // An unreadable sentAt only leaves the sent time empty; an unreadable receivedAt costs the whole
  // row, as a later test shows.
  const auto bare = email_rows(std::vector{email(R"("sentAt":"yesterday")")});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].subject, "");
  EXPECT_EQ(bare[0].preview, "");
  EXPECT_EQ(bare[0].sent_at, std::nullopt);
  EXPECT_EQ(bare[0].message_id, std::nullopt);
}

// A server's texts are kept to a bound each, cut where a UTF-8 sequence
// starts; the e-mail is kept.
TEST(EmailRows, EachEnvelopeTextIsCappedAndTheEmailKept) {
  jmap::JmapEmail e = email(R"("attachments":[{"partId":"2","blobId":"B2","type":"image/png","name":"a.png"}])");
  // 20 MiB, far above the bound of 998 bytes that the subject is cut to.
  const std::string huge(20u << 20, 's');
  // "é" is two bytes: one at an odd offset straddles every even limit.
  const auto straddling = [](std::size_t limit) { return std::string(limit - 1, 'x') + "\xC3\xA9" + "tail"; };
  e.subject = huge;
  // With a limit of 4096 the text has 4095 x's and then the two bytes of "é" at offsets 4095 and
  // 4096. Cutting at 4096 would keep half a character, so the cut moves back and 4095 bytes
  // remain.
  e.preview = straddling(4096);
  e.from = std::vector<jmap::JmapEmailAddress>{{std::string(5000, 'n'), std::string(3000, 'a') + "@x.example"}};
  e.to = std::vector<jmap::JmapEmailAddress>{{straddling(2048), "bob@x.example"}};
  e.message_id = std::vector<std::string>{std::string(2000, 'm')};
  e.attachments[0].name = std::string(10000, 'f');
  e.attachments[0].type = std::string(1000, 't');
  e.attachments[0].cid = std::string(1000, 'c');
  const auto rows = email_rows(std::vector{e});
  ASSERT_EQ(rows.size(), 1u);
  const store::EmailRow& r = rows[0];
  EXPECT_EQ(r.id, "e1");
  EXPECT_EQ(r.subject, std::string(998, 's'));
  EXPECT_EQ(r.preview, std::string(4095, 'x'));
  ASSERT_EQ(r.from.size(), 1u);
  EXPECT_EQ(r.from[0].name, std::string(2048, 'n'));
  // The bound applies to the address as plain text: the first 2048 of its 3000 a's fill it, and
  // the part from the "@" on is gone.
  EXPECT_EQ(r.from[0].email, std::string(2048, 'a'));
  EXPECT_EQ(r.to[0].name, std::string(2047, 'x'));
  EXPECT_EQ(r.to[0].email, "bob@x.example");
  EXPECT_EQ(r.message_id, std::string(998, 'm'));
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].name, std::string(2048, 'f'));
  EXPECT_EQ(r.attachments[0].mime_type, std::string(255, 't'));
  EXPECT_EQ(r.attachments[0].cid, std::string(998, 'c'));
  // At the bound, nothing is cut.
  e.subject = std::string(998, 's');
  // 4094 x's and the two-byte "é" make exactly 4096 bytes, so the character is kept whole and only
  // "tail" falls away.
  e.preview = straddling(4095);
  const auto at_bound = email_rows(std::vector{e});
  EXPECT_EQ(at_bound[0].subject, *e.subject);
  EXPECT_EQ(at_bound[0].preview, std::string(4094, 'x') + "\xC3\xA9");
}

TEST(EmailRows, OneRowPerIdSortedAndUnparsableOnesSkipped) {
  LogCapture logs;
  // The four inputs are out of order on purpose: z, an unparsable one, then two with the id a.
  // Sorting puts a before z, and the later of the two a's supplies the row.
  std::vector<jmap::JmapEmail> in = {email(""), email(""), email(""), email("")};
  in[0].id = "z";
  in[1].id = "bad";
  in[1].received_at = "not a date";
  in[2].id = "a";
  in[2].subject = "first";
  in[3].id = "a";
  in[3].subject = "second";
  const auto rows = email_rows(in);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].subject, "second");
  EXPECT_EQ(rows[1].id, "z");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("vantle_sync::convert: skipping email with unparsable receivedAt email_id=bad"),
            std::string::npos);
}

TEST(AttachmentRows, Rules) {
  const jmap::JmapEmail e = email(
      R"("attachments":[{"partId":"2","blobId":"B1","name":"first"},{"partId":"2","blobId":"B2","name":"repeat"},)"
      R"({"blobId":"B3","type":"text/calendar"},{"partId":"4"},{"partId":"5","blobId":"B5","disposition":"INLINE"},)"
      R"({"partId":"6","blobId":"B6","disposition":"inline"},{"partId":"7","blobId":"B7","cid":"c7","disposition":"attachment"}])");
  // Seven entries give five rows. The second repeats part id 2 and loses to the first, unlike
  // e-mails, where the last one wins; the entry with part id 4 has no blob id and is dropped. A
  // missing part id is filled from the blob id, as for B3.
  const auto rows = attachment_rows(e.attachments);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (store::AttachmentRow{"2", "B1", "first", "application/octet-stream", 0, false, std::nullopt}));
  EXPECT_EQ(rows[1].part_id, "B3");
  EXPECT_EQ(rows[1].mime_type, "text/calendar");
  EXPECT_EQ(rows[2].part_id, "5");
  // The disposition is compared with its case: "INLINE" does not count as inline.
  EXPECT_FALSE(rows[2].is_inline);
  EXPECT_TRUE(rows[3].is_inline);
  // Part 7 says "attachment" but carries a content id, and that alone makes it inline.
  EXPECT_TRUE(rows[4].is_inline);
  EXPECT_EQ(rows[4].cid, "c7");
}

TEST(EventRows, FieldsOccurrencesAndTheStoredRecurrence) {
  const auto events = values({
      R"({"id":"ev2","@type":"Event","title":"Weekly","calendarIds":{"b":true,"a":true},)"
      R"("start":"2024-01-01T09:00:00","duration":"PT1H","timeZone":"Europe/Berlin",)"
      R"("locations":{"l1":{"name":"Room 1"}},"recurrenceRules":[{"frequency":"weekly","count":3}]})",
      R"({"id":"ev1","calendarIds":{"a":false},"start":"2024-03-05T00:00:00","showWithoutTime":true,"recurrenceRules":[]})",
  });
  // The window runs from 2024-01-01 00:00:00 to 2024-12-31 23:59:59 UTC. Both events start inside
  // it, so no occurrence is cut off here.
  const auto rows = event_rows(events, 1704067200, 1735689599);  // 2024
  ASSERT_EQ(rows.size(), 2u);
  const store::EventRow& plain = rows[0];
  EXPECT_EQ(plain.id, "ev1");
  // A calendar id counts only when its value is true, and "a" is false here. The weekly event has
  // two true ones and takes the first in key order.
  EXPECT_EQ(plain.calendar_id, "");
  EXPECT_TRUE(plain.is_all_day);
  EXPECT_FALSE(plain.has_recurrence);
  EXPECT_EQ(plain.recurrence, std::nullopt);
  EXPECT_EQ(plain.start_utc, 1709596800);
  // Without a duration an event shown without time lasts a whole day, 86400 seconds. With no time
  // zone given, its midnight is taken as UTC.
  EXPECT_EQ(plain.occurrences, (std::vector<store::OccurrenceRow>{{1709596800, 1709596800 + 86400, 1709596800}}));
  EXPECT_EQ(
      plain.jscalendar,
      R"({"calendarIds":{"a":false},"id":"ev1","recurrenceRules":[],"showWithoutTime":true,"start":"2024-03-05T00:00:00"})");

  const store::EventRow& weekly = rows[1];
  EXPECT_EQ(weekly.calendar_id, "a");
  EXPECT_EQ(weekly.title, "Weekly");
  EXPECT_EQ(weekly.location, "Room 1");
  EXPECT_TRUE(weekly.has_recurrence);
  EXPECT_EQ(weekly.start_utc, 1704096000);  // 09:00 in Berlin is 08:00 UTC
  // Three occurrences for a count of 3, each 3600 seconds long (PT1H) and 604800 seconds, one
  // week, after the one before. Germany is on winter time for all three, so the UTC hour does not
  // shift.
  EXPECT_EQ(weekly.occurrences, (std::vector<store::OccurrenceRow>{{1704096000, 1704099600, 1704096000},
                                                                   {1704700800, 1704704400, 1704700800},
                                                                   {1705305600, 1705309200, 1705305600}}));
  ASSERT_TRUE(weekly.recurrence);
  // What is stored re-expands to the same occurrences.
  const auto again = reexpand_stored_events(std::vector<StoredRecurrence>{{"ev2", *weekly.recurrence}},
                                            {1704067200, 1735689599});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].occurrences, weekly.occurrences);
}

TEST(EventRows, EventsWithoutIdsAreSkippedAndTheLastOfAnIdWins) {
  LogCapture logs;
  // The ids are the number 7, none at all because the value is an array, and "e" twice. The first
  // two are skipped with one log line each; the later "e" supplies the title.
  const auto rows = event_rows(values({R"({"id":7,"title":"x"})", R"(["not an object"])", R"({"id":"e","title":"old"})",
                                       R"({"id":"e","title":"new"})"}),
                               0, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "new");
  EXPECT_EQ(rows[0].start_utc, std::nullopt);
  EXPECT_TRUE(rows[0].occurrences.empty());
  EXPECT_EQ(logs.count("vantle_sync::convert: skipping calendar event without an id"), 2u);
}

TEST(ContactRows, Fields) {
  LogCapture logs;
  const auto cards = values({
      R"({"id":"c2","name":{"full":"  Ann Lee "},"emails":{"b":{"address":"second@x"},"a":{"address":"first@x"}},)"
      R"("organizations":{"o":{"name":"Acme"}},"addressBookIds":{"ab9":true}})",
      R"({"id":"c1","name":{"full":"   "},"emails":{"e":{"address":"only@x"}},"addressBookIds":{"ab2":false}})",
      R"({"id":"c3"})",
      R"({"id":null})",
  });
  const auto with_fallback = contact_rows(cards, "ab1");
  ASSERT_EQ(with_fallback.size(), 3u);
  EXPECT_EQ(with_fallback[0].id, "c1");
  // The name is only blanks, so the e-mail address is shown instead. A card with neither, like c3,
  // gets an empty display name.
  EXPECT_EQ(with_fallback[0].display_name, "only@x");
  EXPECT_EQ(with_fallback[0].address_book_id, "ab1");
  EXPECT_EQ(with_fallback[1].display_name, "Ann Lee");
  // E-mails follow the order of their keys, not of the text: "a" comes before "b", and the first
  // one is flagged true.
  EXPECT_EQ(with_fallback[1].emails, (std::vector<store::ContactEmail>{{"first@x", true}, {"second@x", false}}));
  EXPECT_EQ(with_fallback[1].address_book_id, "ab9");
  EXPECT_EQ(with_fallback[1].org, "Acme");
  // The stored card keeps the name with its blanks; only the display name is trimmed.
  EXPECT_EQ(with_fallback[1].jscontact,
            R"({"addressBookIds":{"ab9":true},"emails":{"a":{"address":"first@x"},"b":{"address":"second@x"}},)"
            R"("id":"c2","name":{"full":"  Ann Lee "},"organizations":{"o":{"name":"Acme"}}})");
  EXPECT_EQ(with_fallback[2].display_name, "");
  EXPECT_TRUE(with_fallback[2].emails.empty());
  EXPECT_EQ(logs.count("vantle_sync::convert: skipping contact card without an id"), 1u);

  const auto without = contact_rows(cards, std::nullopt);
  // c1 has no address book set to true, so it depends on the fallback: "ab1" above, nothing here.
  EXPECT_EQ(without[0].address_book_id, std::nullopt);
}

}  // namespace
}  // namespace vantle::sync
