// The demo account as a newcomer meets it: every e-mail reads as the client
// reads it and has a body, threads are conversations in time order filed
// where their writers' mail goes, the dates end near now, and the same
// options give the same account.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <vantle/jmap/email.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/thread.hpp>
#include <vantle/json/record.hpp>
#include <vantle/testing/demo_mail.hpp>
#include <vantle/testing/generated_mail.hpp>

namespace vantle::testing {
namespace {

// Fixed rather than read from the clock, so the limits on dates below hold on whatever day the
// tests run.
constexpr std::int64_t kNow = 1'797'000'000;  // 2026-12-12T14:40:00Z
const std::string kMe = "demo@example.test";

// Reads the stored objects of one type into records, keyed by id. One that does not read fails the
// test but is left out of the map, so a later size check or at() can fail for the same cause.
template <class T>
std::map<std::string, T> all(const FakeJmapServer& server, const std::string& type) {
  std::map<std::string, T> out;
  server.for_each(type, [&](const std::string& id, const json::Object& o) {
    auto read = json::deserialize_record_from_value<T>(json::Value(o));
    EXPECT_TRUE(read) << type << " " << id << ": " << read.error().display();
    if (read) out.emplace(id, std::move(*read));
  });
  return out;
}

// Takes UTC with a trailing Z. timegm rather than mktime, so the time zone of the machine does not
// shift the result.
std::int64_t seconds_of(const std::string& utc) {
  std::tm tm{};
  strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

bool has(const jmap::JmapEmail& e, const char* keyword) { return e.keywords.contains(keyword); }
// Gives the first mailbox only, so it needs an e-mail filed in at least one.
std::string mailbox_of(const jmap::JmapEmail& e) { return e.mailbox_ids.begin()->first; }

// The account is built once and shared by the tests here. emails is a copy read before the first
// test, so it does not follow what a test later does to server, while a change to server stays for
// the tests that run after it.
class DemoMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new FakeJmapServer();
    put_demo_account(*server, DemoMailOptions{.emails = 3000, .seed = 7, .now = kNow});
    emails = new std::map<std::string, jmap::JmapEmail>(all<jmap::JmapEmail>(*server, "Email"));
  }
  static void TearDownTestSuite() {
    delete emails;
    delete server;
  }
  static FakeJmapServer* server;
  static std::map<std::string, jmap::JmapEmail>* emails;
};
FakeJmapServer* DemoMailTest::server = nullptr;
std::map<std::string, jmap::JmapEmail>* DemoMailTest::emails = nullptr;

TEST_F(DemoMailTest, EveryEmailReadsWithABodyWrittenInSentencesBySomeoneWithAName) {
  ASSERT_EQ(emails->size(), 3000u);
  std::size_t html = 0, attachments = 0, remote_images = 0, quoted = 0, signed_ = 0;
  std::set<std::string> types;
  for (const auto& [id, e] : *emails) {
    SCOPED_TRACE(id);
    // ASSERT, not EXPECT: front() below needs a part to be there. A failure ends the whole test at
    // this e-mail.
    ASSERT_EQ(e.text_body.size(), 1u);
    // The text lies under the part's id, not in the part itself; at() throws when no value is
    // stored under it.
    const std::string& text = e.body_values.at(*e.text_body.front().part_id).value;
    EXPECT_EQ(e.preview, email_preview(text));
    ASSERT_TRUE(e.from && e.from->size() == 1);
    const auto& from = e.from->front();
    // A name of words, not letters drawn at random.
    ASSERT_TRUE(from.name);
    // isupper needs a value in the range of unsigned char, and a plain char may be negative.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(from.name->front()))) << *from.name;
    EXPECT_TRUE(from.email.ends_with(".example") || from.email == kMe) << from.email;
    EXPECT_FALSE(e.subject->empty());
    if (mailbox_of(e) != "drafts") {
      // Sentences, if only "Thank you!".
      EXPECT_NE(text.find(' '), std::string::npos) << text;
      EXPECT_NE(text.find_first_of(".?!"), std::string::npos) << text;
    }
    const bool has_html = e.html_body.front().type == "text/html";
    if (has_html) {
      ++html;
      const std::string& markup = e.body_values.at(*e.html_body.front().part_id).value;
      EXPECT_TRUE(markup.starts_with("<")) << markup;
      // Adds at most one per e-mail, however many images it holds; quoted and signed_ below count
      // the same way.
      remote_images += markup.find("<img src=\"https://") != std::string::npos;
    } else {
      EXPECT_EQ(e.html_body, e.text_body);
    }
    quoted += text.find(" wrote:\n> ") != std::string::npos;
    signed_ += text.find("\n-- \n") != std::string::npos;
    EXPECT_EQ(e.has_attachment, !e.attachments.empty());
    for (const auto& a : e.attachments) {
      ++attachments;
      types.insert(*a.type);
      EXPECT_TRUE(a.name && a.name->find('.') != std::string::npos);
      EXPECT_GT(a.size, 0u);
    }
  }
  // Floors, not exact counts, out of 3000 e-mails: 900 is 30 percent, 600 is 20 and 300 is 10.
  // Reworded demo text passes as long as no kind of mail becomes rare.
  EXPECT_GT(html, 900u);
  EXPECT_GT(quoted, 600u);
  EXPECT_GT(signed_, 300u);
  EXPECT_GT(remote_images, 100u);  // newsletters and junk
  EXPECT_GT(attachments, 30u);
  for (const char* type : {"application/pdf", "image/png", "image/jpeg", "text/calendar"})
    EXPECT_TRUE(types.contains(type)) << type;
}

TEST_F(DemoMailTest, ThreadsAreConversationsInTimeOrderFiledWhereTheirWritersMailGoes) {
  const auto threads = all<jmap::JmapThread>(*server, "Thread");
  std::size_t long_threads = 0, with_sent_reply = 0, archived = 0;
  std::size_t listed = 0;
  for (const auto& [tid, t] : threads) {
    SCOPED_TRACE(tid);
    listed += t.email_ids.size();
    long_threads += t.email_ids.size() >= 3;
    std::set<std::string> boxes;
    for (std::size_t i = 0; i < t.email_ids.size(); ++i) {
      const jmap::JmapEmail& e = emails->at(t.email_ids[i]);
      EXPECT_EQ(e.thread_id, tid);
      const bool mine = e.from->front().email == kMe;
      const std::string box = mailbox_of(e);
      boxes.insert(box);
      // What the owner wrote is in Sent (or Drafts); what others wrote never is.
      EXPECT_EQ(mine, box == "sent" || box == "drafts") << box;
      if (i == 0) continue;
      const jmap::JmapEmail& before = emails->at(t.email_ids[i - 1]);
      EXPECT_GT(seconds_of(e.received_at), seconds_of(before.received_at));
      // Each message answers the one just before it, so a thread is a chain and not a tree.
      EXPECT_EQ(e.in_reply_to, before.message_id);
      // Built from the first message's subject, so the third message has one "Re: " in front and
      // not two.
      EXPECT_EQ(*e.subject, "Re: " + *emails->at(t.email_ids[0]).subject);
      // Counts messages, not threads. A message with which the owner opens a thread is no reply
      // and does not get here, as i is at least 1.
      with_sent_reply += mine;
    }
    archived += boxes.contains("archive");
    // No one answers what they have not read: what the owner replied to,
    // and all before it, is seen.
    std::size_t answered_up_to = 0;
    // Ends as the place of the owner's last reply, or 0 when there is none, and then the loop
    // below checks nothing. With the owner at 1 and 3 in a thread of five, 0, 1 and 2 must be seen
    // and 4 may be unread.
    for (std::size_t i = 1; i < t.email_ids.size(); ++i)
      if (emails->at(t.email_ids[i]).from->front().email == kMe) answered_up_to = i;
    for (std::size_t i = 0; i < answered_up_to; ++i) EXPECT_TRUE(has(emails->at(t.email_ids[i]), "$seen")) << i;
  }
  // With the checks above, this puts every e-mail in exactly one thread: a listed id must exist
  // and name this thread, so no two threads share it, and times that strictly rise rule out the
  // same id twice in one list.
  EXPECT_EQ(listed, emails->size());
  EXPECT_GT(long_threads, 150u);
  EXPECT_GT(with_sent_reply, 300u);
  EXPECT_GT(archived, 200u);
}

TEST_F(DemoMailTest, DatesEndNearNowInTheProportionsOfARealMailbox) {
  std::int64_t newest = 0, oldest = kNow;
  std::map<std::string, std::pair<std::size_t, std::size_t>> unread;  // mailbox -> unread, total
  std::size_t flagged = 0, drafts = 0;
  for (const auto& [id, e] : *emails) {
    const std::int64_t at = seconds_of(e.received_at);
    newest = std::max(newest, at);
    oldest = std::min(oldest, at);
    // The first e-mail of a mailbox makes its entry with both counts at 0. The binding is a
    // reference, so the additions below land in the map.
    auto& [u, total] = unread[mailbox_of(e)];
    ++total;
    // A draft adds to the total but not to the unread count, even without $seen; the mailboxes'
    // own unread counts are held to the same rule below.
    u += !has(e, "$seen") && !has(e, "$draft");
    flagged += has(e, "$flagged");
    if (has(e, "$draft")) {
      ++drafts;
      EXPECT_EQ(mailbox_of(e), "drafts");
    }
  }
  EXPECT_LT(newest, kNow);
  EXPECT_GT(newest, kNow - 3600);
  EXPECT_LT(oldest, kNow - 180 * 86400);
  const auto [inbox_unread, inbox_total] = unread["inbox"];
  EXPECT_GT(inbox_total, 200u);
  // Between 3 and 30 percent, both ends excluded, in whole numbers without a division: an inbox of
  // 400 needs more than 12 unread and fewer than 120.
  EXPECT_GT(inbox_unread * 100, inbox_total * 3);
  EXPECT_LT(inbox_unread * 100, inbox_total * 30);
  EXPECT_EQ(unread["archive"].first, 0u);
  EXPECT_EQ(unread["sent"].first, 0u);
  EXPECT_EQ(unread["junk"].first, unread["junk"].second);
  EXPECT_GT(flagged, 30u);
  EXPECT_LT(flagged, 300u);
  EXPECT_GE(drafts, 3u);

  // The mailboxes' counts are what they hold, and follow a new draft.
  auto mailboxes = all<jmap::JmapMailbox>(*server, "Mailbox");
  ASSERT_EQ(mailboxes.size(), 9u);
  std::set<std::string> roles;
  for (const auto& [id, m] : mailboxes) {
    if (m.role) roles.insert(*m.role);
    // The mailbox ids are the keys counted above. A mailbox without e-mails gets a fresh entry of
    // zeros here, so it must report 0. An e-mail filed in two mailboxes would be counted in only
    // one of them above and break the match.
    EXPECT_EQ(m.total_emails, unread[id].second) << id;
    EXPECT_EQ(m.unread_emails, unread[id].first) << id;
  }
  EXPECT_EQ(roles, (std::set<std::string>{"archive", "drafts", "inbox", "junk", "sent", "trash"}));
  json::Object draft;
  draft.insert_or_assign("mailboxIds", json::Object::from_members({{"drafts", json::Value(true)}}));
  draft.insert_or_assign("keywords", json::Object::from_members({{"$draft", json::Value(true)}}));
  draft.insert_or_assign("subject", "New");
  // Comes after the comparisons, since it changes the shared server. The mailboxes are then read
  // again, because the map above is a copy with the old counts.
  server->create_email(std::move(draft));
  EXPECT_EQ(all<jmap::JmapMailbox>(*server, "Mailbox").at("drafts").total_emails, unread["drafts"].second + 1);
}

TEST_F(DemoMailTest, TheSameOptionsGiveTheSameAccountAndContactsAndEventsComeWithIt) {
  FakeJmapServer again, other;
  // Filled by put_demo_mail where the fixture uses put_demo_account: the e-mails must come out the
  // same by either call.
  put_demo_mail(again, DemoMailOptions{.emails = 3000, .seed = 7, .now = kNow});
  put_demo_mail(other, DemoMailOptions{.emails = 3000, .seed = 8, .now = kNow});
  std::size_t same = 0, differ = 0;
  for (const auto& [id, e] : *emails) {
    if (id == "e3001") continue;  // the draft the test above made
    // Compares the stored JSON and not the records read from it, so a difference in a member the
    // client does not read shows too.
    EXPECT_TRUE(again.object("Email", id) == server->object("Email", id)) << id;
    (other.object("Email", id) == server->object("Email", id) ? same : differ)++;
  }
  // Fewer than 100 of the 3000 may be equal under another seed.
  EXPECT_GT(differ, 2900u);

  // A small mailbox is whole too: exactly as many e-mails, a Drafts mailbox.
  FakeJmapServer small;
  put_demo_mail(small, DemoMailOptions{.emails = 60, .seed = 7, .now = kNow});
  EXPECT_EQ(small.ids("Email").size(), 60u);
  EXPECT_TRUE(small.object("Mailbox", "drafts"));

  // Contacts are the people the mail is with; events around now.
  std::set<std::string> correspondents;
  // Only senders are gathered, so a card for someone who is written to but never writes would fail
  // below.
  for (const auto& [id, e] : *emails)
    for (const auto& a : *e.from) correspondents.insert(a.email);
  std::size_t cards = 0;
  server->for_each("ContactCard", [&](const std::string&, const json::Object& card) {
    ++cards;
    const json::Value* emails_v = card.find("emails");
    // A failed ASSERT leaves the lambda and not the test: the card is already counted and the next
    // one is still checked.
    ASSERT_TRUE(emails_v && emails_v->if_object() && !emails_v->if_object()->empty());
    const std::string address = *emails_v->if_object()->begin()->value.find("address")->if_string();
    EXPECT_TRUE(correspondents.contains(address)) << address;
  });
  EXPECT_GT(cards, 30u);
  std::size_t events = 0;
  server->for_each("CalendarEvent", [&](const std::string&, const json::Object& event) {
    ++events;
    // The start carries no zone, so the Z is added for seconds_of, which reads it as UTC.
    const std::int64_t start = seconds_of(*event.find("start")->if_string() + "Z");
    EXPECT_GT(start, kNow - 8 * 86400);
    EXPECT_LT(start, kNow + 29 * 86400);
  });
  EXPECT_GT(events, 40u);
}

// Started at another moment, the same seed gives the same mail, every date
// the same distance from now: what a demo showed yesterday it shows today.
TEST_F(DemoMailTest, TheSameSeedGivesTheSameMailAndTheSameAgesWheneverItRuns) {
  // The shift is 260225 seconds, no whole number of days, hours or minutes, so dates rounded to
  // any of these would not keep their distance from now.
  const std::int64_t later = kNow + 3 * 86400 + 17 * 60 + 5;  // another day, another time of day
  FakeJmapServer moved;
  put_demo_mail(moved, DemoMailOptions{.emails = 3000, .seed = 7, .now = later});
  const auto again = all<jmap::JmapEmail>(moved, "Email");
  for (const auto& [id, e] : *emails) {
    if (id == "e3001") continue;  // the draft a test above made
    SCOPED_TRACE(id);
    ASSERT_TRUE(again.contains(id));
    const jmap::JmapEmail& m = again.at(id);
    EXPECT_EQ(m.subject, e.subject);
    EXPECT_EQ(m.preview, e.preview);
    EXPECT_EQ(m.thread_id, e.thread_id);
    EXPECT_EQ(m.mailbox_ids, e.mailbox_ids);
    EXPECT_EQ(seconds_of(m.received_at) - seconds_of(e.received_at), later - kNow);
  }
}

// A notice that lists several issues gives each its own number.
TEST_F(DemoMailTest, AListOfIssuesNamesEachByItsOwnNumber) {
  std::size_t lists = 0;
  for (const auto& [id, e] : *emails) {
    const std::string& text = e.body_values.at(*e.text_body.front().part_id).value;
    if (text.find("new issues assigned to you") == std::string::npos) continue;
    ++lists;
    std::set<std::string> numbers;
    std::size_t listed = 0;
    // Goes on behind the three characters of the mark just found, or the search would find the
    // same one forever.
    for (std::size_t at = text.find("  #"); at != std::string::npos; at = text.find("  #", at + 3)) {
      ++listed;
      // Takes what stands between the mark and the next space: with the mark at 0 and that space
      // at 6, three characters from place 3.
      numbers.insert(text.substr(at + 3, text.find(' ', at + 3) - at - 3));
    }
    EXPECT_EQ(listed, 3u) << text;
    EXPECT_EQ(numbers.size(), listed) << text;
  }
  // Without this the test would pass when no such notice was made and the loop checked nothing.
  EXPECT_GT(lists, 0u);
}

}  // namespace
}  // namespace vantle::testing
