// The words of the demo mailbox: its people, the conversations they have,
// the newsletters, receipts and notices that arrive, and the pieces every
// message is made of. Written for the demo; every name, company, address
// and newsletter is invented, and every domain is under .example.
// Texts carry slots in braces that the generator fills: {to} (the first
// name of whom a message is written to), {from} (the writer's), {project},
// {day}, {day2}, {time}, {place}, {doc}, {third} (another person's first
// name), {amount}, {number}, {city}.
#pragma once

#include <span>
#include <string_view>

namespace vantle::testing::demo {

// Who a person is to the demo's owner; it picks what they write about.
enum class Circle { colleague, client, friend_, family, service };

struct Person {
  std::string_view first, last, email;
  Circle circle;
  std::string_view title;    // for a signature; empty: none
  std::string_view company;  // for a signature; empty: none
  std::string_view phone;    // for a signature; empty: none
};

// The demo account's owner.
extern const Person kOwner;
std::span<const Person> people();

// A conversation: what its first message says and what the replies say,
// in order (the n-th reply answers the one before it). A message that says
// it has something attached carries the attachment.
struct Topic {
  Circle circle;  // who the owner has it with
  std::span<const std::string_view> subjects;
  std::span<const std::string_view> openings;  // the first message's paragraph
  std::span<const std::string_view> replies;   // the replies' paragraphs, in order
  std::string_view attachment_name = {};       // empty: no attachment
  std::string_view attachment_type = {};
  bool they_open = false;  // only the other side starts it (a notice, a question to the owner)
};
std::span<const Topic> topics();

// Slot values.
std::span<const std::string_view> projects();
std::span<const std::string_view> days();
std::span<const std::string_view> times();
std::span<const std::string_view> places();
std::span<const std::string_view> documents();
std::span<const std::string_view> cities();

// The pieces around a paragraph.
std::span<const std::string_view> greetings(Circle circle);
std::span<const std::string_view> sign_offs(Circle circle);
std::span<const std::string_view> second_paragraphs(Circle circle);  // an optional follow-up line
// What a reply may start with: [0] after a quick answer, [1] after a slow one.
std::span<const std::string_view> reply_openers();

// A newsletter and what its issues are made of.
struct Newsletter {
  std::string_view name, sender, domain;
  std::string_view accent;  // a CSS colour
  int cadence_days;         // how often an issue comes
  std::span<const std::string_view> headlines;
  std::span<const std::string_view> stories;  // "Title|Paragraph"
};
std::span<const Newsletter> newsletters();

// Receipts, bills and other notices from a service, with an attachment
// when `attachment_name` is set ({number} is filled in the name too).
struct Notice {
  std::string_view sender_name, sender, domain;
  std::string_view subject;
  std::string_view body;
  std::string_view attachment_name = {};
  std::string_view attachment_type = {};
  bool travel = false;  // filed under Travel once dealt with
};
std::span<const Notice> notices();

// Junk mail, each a subject and a body.
struct Junk {
  std::string_view sender_name, sender, subject, body;
};
std::span<const Junk> junk();

// Unfinished messages the owner left in Drafts: to whom (an index into
// people()), the subject and what is written so far.
struct Draft {
  std::size_t to;
  std::string_view subject, body;
};
std::span<const Draft> drafts();

// The demo's calendar: titles of the owner's events, and of the owner's
// recurring week.
std::span<const std::string_view> event_titles();

}  // namespace vantle::testing::demo
