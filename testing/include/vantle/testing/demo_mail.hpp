// The demo account's data for the fake JMAP server: a mailbox that reads
// like a real one (people with names, conversations in plain sentences with
// quoted replies and signatures, text and HTML bodies, newsletters with a
// remote image, receipts with attachments, junk and drafts), threads whose
// replies follow each other in time and sit in the right mailboxes, dates
// that end near `now`; and an address book of the same people and a
// calendar of the coming weeks. The same for the same options. The texts
// are the tree's own (testing/src/demo_texts.cpp). The benchmarks keep
// put_generated_mail, whose shape they measure.
// Call before clients connect, or from any thread (the server's lock holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vantle/testing/fake_jmap.hpp>

namespace vantle::testing {

// How many e-mails the demo holds unless told otherwise.
inline constexpr std::size_t kDemoEmails = 3000;

// The demo's mailbox ids.
namespace demo_mailbox {
inline constexpr std::string_view inbox = "inbox", drafts = "drafts", sent = "sent", archive = "archive", junk = "junk",
                                  trash = "trash", receipts = "receipts", travel = "travel",
                                  newsletters = "newsletters";
}

struct DemoMailOptions {
  std::size_t emails = kDemoEmails;  // exactly this many
  std::uint32_t seed = 7;
  std::int64_t now = 0;  // Unix seconds the mail ends near; 0: the system clock's
  // The account's own address: the owner's mail is from it, the rest to it.
  std::string account_email = "demo@example.test";
};

// Nine mailboxes (Inbox, Drafts, Sent, Archive, Junk and Trash with their
// roles; Receipts, Travel and Newsletters), their e-mails "e1" … (numbered
// oldest first) and threads "t…", with the mailboxes' counts kept from then
// on (FakeJmapServer::keep_mailbox_counts).
void put_demo_mail(FakeJmapServer& server, const DemoMailOptions& options = {});

// An address book ("Contacts") with a card for each person the demo's mail
// is with, and two calendars ("Work", "Personal") with the owner's events
// from a week before `now` to four weeks after (0: the system clock's).
void put_demo_contacts_and_events(FakeJmapServer& server, std::int64_t now = 0);

// Both: the demo account as scripts/run --demo serves it.
void put_demo_account(FakeJmapServer& server, const DemoMailOptions& options = {});

}  // namespace vantle::testing
