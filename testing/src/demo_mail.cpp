// The demo account's mail, contacts and calendar, made from the texts in
// demo_texts.cpp with a seeded generator: the same options give the same
// account, byte for byte.
#include <vantle/testing/demo_mail.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <vantle/base/clock.hpp>
#include <vantle/testing/generated_mail.hpp>

#include "demo_texts.hpp"

namespace vantle::testing {

namespace {

using demo::Circle;
using demo::Person;

// Times here are Unix seconds and spans are counted in the same unit, so a date and a span can be
// added directly. Hours of the day are taken in UTC.
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// mt19937's output is the same on every standard library; the library's
// distributions are not, so the few this needs are written out.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : gen_(seed) {}
  // The remainder of a 32-bit draw, so the result runs from 0 to n - 1. For n of 0 it gives 0 and
  // draws nothing, which leaves the sequence where it was.
  std::size_t below(std::size_t n) { return n ? gen_() % n : 0; }
  // chance(40) holds for the 40 values 0 to 39 out of 100. Written after && or ||, the draw may be
  // skipped, and then every later value in the sequence differs.
  bool chance(unsigned percent) { return below(100) < percent; }
  // Both ends can come out, hence the + 1: between(3, 12) has ten outcomes. An empty or reversed
  // range gives lo without a draw.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return hi <= lo ? lo : lo + static_cast<std::int64_t>(below(static_cast<std::size_t>(hi - lo + 1)));
  }
  // Between lo and hi, evenly on a logarithmic scale: most replies come
  // quickly, a few days later.
  std::int64_t log_between(std::int64_t lo, std::int64_t hi) {
    // u lies in [0, 1) in steps of 2^-20, and the result is lo * (hi / lo)^u. From 8 minutes (480
    // s) to 30 hours (108,000 s) the ratio is 225, so u = 0.5 gives 480 * 15 = 7,200 s: half the
    // gaps are under two hours. lo must be above zero, since it is divided by.
    const double u = static_cast<double>(below(1u << 20)) / static_cast<double>(1u << 20);
    return static_cast<std::int64_t>(static_cast<double>(lo) *
                                     std::pow(static_cast<double>(hi) / static_cast<double>(lo), u));
  }
  // The span must hold at least one element: for an empty one below gives 0, and there is no
  // element 0 to return.
  template <class T>
  const T& pick(std::span<const T> from) {
    return from[below(from.size())];
  }
  std::string hex(int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kDigits[below(16)];
    return out;
  }

 private:
  // The whole sequence hangs on this one state. Adding, removing or moving a draw anywhere changes
  // everything generated after it, so a small edit can give a seed quite different mail.
  std::mt19937 gen_;
};

// One value for each placeholder that fill knows. A field left empty makes its placeholder vanish
// from the text without notice, so callers set what their texts use.
struct Slots {
  // number2 and number3 follow number, for a text that lists several.
  std::string to, from, third, project, day, day2, time, place, doc, amount, number, number2, number3, city;
};

// Replaces each {name} by the slot of that name; "Lunch on {day}" with day "Friday" gives "Lunch
// on Friday". An unknown name is dropped. Inserted values are not scanned again, so a brace inside
// a value stays as it is. A text must close each brace it opens.
std::string fill(std::string_view text, const Slots& s) {
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') {
      out += text[i];
      continue;
    }
    const std::size_t close = text.find('}', i);
    const std::string_view name = text.substr(i + 1, close - i - 1);
    const std::pair<std::string_view, const std::string*> slots[] = {
        {"to", &s.to},           {"from", &s.from},     {"third", &s.third},   {"project", &s.project},
        {"day", &s.day},         {"day2", &s.day2},     {"time", &s.time},     {"place", &s.place},
        {"doc", &s.doc},         {"amount", &s.amount}, {"number", &s.number}, {"number2", &s.number2},
        {"number3", &s.number3}, {"city", &s.city}};
    for (const auto& [key, value] : slots)
      if (key == name) out += *value;
    // Lands on the closing brace, which the loop's own increment then steps over.
    i = close;
  }
  return out;
}

// Needed where a text starts with a placeholder whose value is in lower case. Only ASCII letters
// change; a digit or a multi-byte character in front is left alone.
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string full_name(const Person& p) { return std::string(p.first) + " " + std::string(p.last); }

// Works byte by byte, so UTF-8 passes through whole. The single quote is not escaped, so an
// attribute value built with this has to stand in double quotes.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Paragraphs split at blank lines, line breaks kept.
std::string html_paragraphs(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // "a\nb\n\nc" becomes <p>a<br>b</p><p>c</p>. The bound includes text.size(), so a text that ends
  // in a blank line gets one more pass, which finds an empty paragraph and writes nothing for it.
  while (at <= text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view para = text.substr(at, end - at);
    if (!para.empty()) {
      out += "<p>";
      std::size_t line = 0;
      while (line <= para.size()) {
        std::size_t nl = para.find('\n', line);
        if (nl == std::string_view::npos) nl = para.size();
        // A line offset other than 0 means that a line came before this one, so breaks stand
        // between lines and none leads the paragraph.
        if (line) out += "<br>";
        out += html_escaped(para.substr(line, nl - line));
        line = nl + 1;
      }
      out += "</p>";
    }
    at = end + 2;
  }
  return out;
}

// "Tue, 3 Mar 2026 at 14:05", as mail programs date a quote.
std::string quote_date(std::int64_t at) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = std::chrono::sys_seconds{std::chrono::seconds{at}};
  // Rounds down to midnight UTC, also for times before 1970, so that t - day is a time of day and
  // never negative. The weekday's encoding starts at 0 for Sunday, as the table does; months start
  // at 1, hence the - 1 at the lookup.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{t - day};
  char out[64];
  std::snprintf(out, sizeof out, "%s, %u %s %d at %02ld:%02ld", kWeekdays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()));
  return out;
}

std::string domain_of(std::string_view address) {
  // An address without an @ comes back whole, so the message ids and links built from it still
  // have something in the domain's place.
  const auto at = address.find('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// Only a description: no content is generated, and the size is a drawn number that the Email
// object reports as it stands.
struct Attachment {
  std::string name, type;
  std::uint64_t size = 0;
};

struct Address {
  std::string name, email;
};

Address address_of(const Person& p) { return {full_name(p), std::string(p.email)}; }

// The form the generator works in, before the mail becomes JSON. thread is a plain number that
// messages of one conversation share; at is the time received, relative to the anchor until
// put_demo_mail shifts it.
struct Message {
  std::size_t thread = 0;
  std::int64_t at = 0;
  // Set on the owner's drafts as well. Writers are compared by address, not by name, so a copy of
  // a Person would count as somebody else. It can point at the generator's own owner_, so it must
  // not be followed once that object is gone.
  const Person* writer = nullptr;  // of a conversation; else none
  Address from;
  std::vector<Address> to, cc;
  std::string subject, text, html;  // no html: a text-only message
  std::vector<Attachment> attachments;
  // A view, so it has to refer to a string that outlives the message; the code assigns the
  // demo_mailbox names.
  std::string_view mailbox;
  bool seen = true, flagged = false, answered = false, draft = false;
  std::string message_id;
  std::vector<std::string> references;  // the last one is the parent
};

// A message's text, and its HTML when it has one, from its parts.
struct Composed {
  std::string text, html;
};

// The moment the generator writes the mail up to: fixed, so that a seed
// gives the same mail whenever it runs (what falls in working hours, what
// is a day old); put_demo_mail then moves every date by the same amount so
// that the mail ends near the demo's now. A Thursday, 15:00 UTC.
constexpr std::int64_t kDemoAnchor = 1'796'828'400;  // 2026-12-10T15:00:00Z

// Builds the mail in memory. The add_ methods append finished messages to messages_ and share
// rng_, now_, start_ and next_thread_, so the order of their calls is part of the result. One
// object serves one call of generate, which moves messages_ out.
class DemoMail {
 public:
  // `anchor`: the Unix time the mail is written up to.
  DemoMail(const DemoMailOptions& options, std::int64_t anchor)
      : rng_(options.seed), now_(anchor), owner_(demo::kOwner) {
    // owner_ is a copy of the built-in person, so the account's address can replace the built-in
    // one while name, title and telephone stay.
    owner_.email = options.account_email;
    // Keeps pointers, not copies, because people are told apart by address. What demo::people()
    // refers to must therefore stay in place while the generator works.
    for (const Person& p : demo::people()) by_circle_[p.circle].push_back(&p);
  }

  // Gives exactly count messages, or none for 0. Of 500, one is a draft, 3 are junk, 35 notices
  // and at most 60 newsletters; conversations make up the remaining 401 or more.
  std::vector<Message> generate(std::size_t count) {
    // About twelve messages a day, but never under 10 days or over 720: 60 messages spread over 10
    // days rather than 5, 1,200 over 100, and 10,000 over 720 rather than 833.
    const std::int64_t span = std::clamp<std::int64_t>(static_cast<std::int64_t>(count) / 12, 10, 720) * kDay;
    start_ = now_ - span;
    // What arrives on its own schedule first, then conversations fill the
    // rest; a small mailbox gets fewer of the former.
    std::size_t drafts = std::min<std::size_t>(demo::drafts().size(),
                                               std::max<std::size_t>(count >= 10 ? 1 : 0, count / 500));
    // One for every 250 messages and one more from 20 messages up, with 8 as the limit: 500
    // messages give 3, and 2,000 would give 9 but get 8.
    std::size_t junk = std::min<std::size_t>(8, count / 250 + (count >= 20 ? 1 : 0));
    std::size_t notices = count * 7 / 100;
    add_drafts(drafts);
    add_junk(junk);
    add_notices(notices);
    add_newsletters(count * 12 / 100);
    // The newest conversation ends minutes ago.
    bool newest = true;
    // Each conversation adds at least one message and no more than the room it is told of, so the
    // loop ends, and ends exactly at count.
    while (messages_.size() < count) {
      // The newest conversation has at most three messages with gaps of up to 12 minutes. Started
      // 35 minutes ago at the latest, it ends at least 11 minutes before now.
      const std::int64_t start = newest ? now_ - rng_.between(35, 80) * kMinute
                                        : working_hours(rng_.between(start_, now_ - kHour));
      add_conversation(start, count - messages_.size(), newest);
      newest = false;
    }
    // A member is not moved by a plain return; without the std::move the whole mailbox would be
    // copied.
    return std::move(messages_);
  }

 private:
  // A time moved into the day (07:00 to 23:00) as mail is mostly written.
  std::int64_t working_hours(std::int64_t t) {
    // The double remainder keeps the hour between 0 and 23 for times before 1970 too, where a
    // single % would give a negative one.
    const std::int64_t hour = ((t % kDay) + kDay) % kDay / kHour;
    // Goes to some hour from 07 to 16 and keeps the minutes: 03:20 with a draw of 4 moves by 8
    // hours to 11:20. The line below then holds the result to an hour before now, since the move
    // can overshoot on the last day.
    if (hour < 7) t += (7 - hour + static_cast<std::int64_t>(rng_.below(10))) * kHour;
    return std::min(t, now_ - kHour);
  }

  // A time in the night (before 07:00) moved to the morning, 07:00 to 08:59.
  std::int64_t daytime(std::int64_t t) {
    const std::int64_t into_day = ((t % kDay) + kDay) % kDay;
    if (into_day >= 7 * kHour) return t;
    // Counts from that day's midnight, so the result is always later than the night time passed
    // in. add_conversation relies on this: a delayed reply never lands before the message it
    // answers.
    return t - into_day + 7 * kHour + rng_.between(0, 119) * kMinute;
  }

  // Each circle asked for needs at least one person. The lookup would create an empty list for an
  // unknown circle, and an empty list has no first element to return.
  const Person& someone(Circle circle) {
    const auto& in = by_circle_[circle];
    return *in[rng_.below(in.size())];
  }

  // Draws again until the person is neither a nor b, so there has to be such a colleague for the
  // loop to end. The number of draws varies with the result.
  const Person& colleague_other_than(const Person* a, const Person* b) {
    for (;;) {
      const Person& p = someone(Circle::colleague);
      if (&p != a && &p != b) return p;
    }
  }

  // Whether a person's mail program writes HTML; fixed per person.
  static bool writes_html(const Person& p) { return (p.first.size() + p.last.size()) % 3 != 0; }

  std::string signature(const Person& p) {
    if (p.title.empty()) return {};
    // The first line, two dashes and a space, is the usual mark by which mail programs recognise a
    // signature. compose cuts exactly these four characters off for the HTML, so a change here
    // needs one there.
    std::string s = "-- \n" + full_name(p) + "\n" + std::string(p.title) + " · " + std::string(p.company);
    if (!p.phone.empty()) s += "\n" + std::string(p.phone);
    return s;
  }

  static std::string quoted_text(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    // A line quoted once gains one more mark, "> yes" becoming ">> yes", and a line already quoted
    // twice is dropped. A long exchange thus never carries more than two levels in its text.
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view line = text.substr(at, nl - at);
      at = nl + 1;
      // Two levels deep at most, as most people trim.
      if (line.starts_with(">>") || line.starts_with("> >")) continue;
      // An empty line gets a bare mark with no space behind it, which keeps trailing blanks out of
      // the quote.
      if (line.empty())
        out += ">\n";
      else if (line.front() == '>')
        out += ">" + std::string(line) + "\n";
      else
        out += "> " + std::string(line) + "\n";
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Greeting, paragraphs, sign-off, name, signature and the quote of the
  // message replied to, in text and (when `html`) in HTML.
  Composed compose(const std::string& greeting, const std::vector<std::string>& paragraphs, const std::string& sign_off,
                   const Person& writer, bool with_signature, const Message* quoted, bool html) {
    // What the writer typed, kept apart from signature and quote because the HTML wraps each of
    // the three differently. It is built once, so both forms say the same.
    std::string own;
    if (!greeting.empty()) own += greeting + "\n\n";
    for (std::size_t i = 0; i < paragraphs.size(); ++i) own += (i ? "\n\n" : "") + paragraphs[i];
    // The first name comes only with a sign-off; a reply without one simply ends after its last
    // paragraph.
    if (!sign_off.empty()) own += "\n\n" + sign_off + "\n" + std::string(writer.first);
    const std::string sig = with_signature ? signature(writer) : std::string();
    Composed out;
    out.text = own;
    if (!sig.empty()) out.text += "\n\n" + sig;
    std::string header;
    if (quoted) {
      header = "On " + quote_date(quoted->at) + ", " + quoted->from.name + " <" + quoted->from.email + "> wrote:";
      out.text += "\n\n" + header + "\n" + quoted_text(quoted->text);
    }
    if (html) {
      out.html = "<div dir=\"ltr\" style=\"font-family:Helvetica,Arial,sans-serif;font-size:14px;line-height:1.5\">" +
                 html_paragraphs(own) + "</div>";
      // Leaves out the "-- " line at the front of the signature; in HTML the smaller grey type
      // sets it apart instead.
      if (!sig.empty())
        out.html += "<div style=\"color:#6b7280;font-size:12px;margin-top:16px\">" + html_paragraphs(sig.substr(4)) +
                    "</div>";
      // A message that has HTML is quoted with it, earlier quotes included, so unlike the text the
      // nesting is not trimmed. A text-only message is turned into paragraphs first.
      if (quoted) {
        out.html += "<div><p>" + html_escaped(header) +
                    "</p><blockquote type=\"cite\" style=\"margin:0 0 0 .8ex;border-left:2px solid "
                    "#d1d5db;padding-left:1ex\">" +
                    (quoted->html.empty() ? html_paragraphs(quoted->text) : quoted->html) + "</blockquote></div>";
      }
      out.html = "<html><body>" + out.html + "</body></html>";
    }
    return out;
  }

  // The name is filled from the same slots as the message, so a number or document in the file
  // name agrees with the text. Sizes run from 18 kB to 2.6 MB on the logarithmic scale, half of
  // them under about 216 kB.
  Attachment attachment(std::string_view name, std::string_view type, const Slots& slots) {
    return {fill(name, slots), std::string(type), static_cast<std::uint64_t>(rng_.log_between(18'000, 2'600'000))};
  }

  // Written without angle brackets, the form in which JMAP's messageId, inReplyTo and references
  // hold ids.
  std::string message_id(const Person& from) { return rng_.hex(20) + "@" + domain_of(from.email); }

  // Draws a value for every slot, whether or not the text will use it. The names to, from and
  // third are left for the caller; notices and junk leave them empty.
  Slots slots() {
    Slots s;
    s.project = rng_.pick(demo::projects());
    s.day = rng_.pick(demo::days());
    // Draws until the second day differs from the first, so the list needs at least two different
    // days.
    do s.day2 = rng_.pick(demo::days());
    while (s.day2 == s.day);
    s.time = rng_.pick(demo::times());
    s.place = rng_.pick(demo::places());
    s.doc = rng_.pick(demo::documents());
    s.city = rng_.pick(demo::cities());
    char amount[32];
    std::snprintf(amount, sizeof amount, "£%zu.%02zu", 12 + rng_.below(2400), rng_.below(100));
    s.amount = amount;
    // Six digits, with the others close behind as if issued the same day: 412305 is followed by
    // 412308 and 412316.
    const std::size_t number = 100000 + rng_.below(900000);
    s.number = std::to_string(number);
    s.number2 = std::to_string(number + 3);
    s.number3 = std::to_string(number + 11);
    return s;
  }

  // A conversation with someone, replies following each other, ending
  // before now; at most `room` messages.
  void add_conversation(std::int64_t start, std::size_t room, bool newest) {
    const demo::Topic& topic = rng_.pick(demo::topics());
    // Taken once, so that every message of the conversation carries the same number and
    // put_demo_mail can gather them into one thread.
    const std::size_t thread = next_thread_++;
    const Person& other = someone(topic.circle);
    const bool work = topic.circle == Circle::colleague || topic.circle == Circle::client;
    const Person& third = colleague_other_than(&other, &owner_);
    // A third person joins about one work conversation in five and no private one. The colleague
    // has already been drawn above, needed or not.
    const bool with_third = work && rng_.chance(20);
    // One set of slots for the whole conversation, so the replies speak of the same project, day
    // and place as the opening. Only to and from change from message to message.
    Slots s = slots();
    s.third = std::string(third.first);
    // Filled before s.to and s.from are set, so a subject has no use for {to} or {from}; either
    // would come out empty.
    const std::string subject = capitalised(fill(rng_.pick(topic.subjects), s));

    // The repeats are weights: 3 in 14 conversations are a single message, 4 in 14 have two and 1
    // in 14 has six, for an average just under 2.8 before the limits below.
    static constexpr unsigned kLengths[] = {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 6};
    // The limit of replies.size() + 1 keeps topic.replies[n - 1] in range further down; room keeps
    // the mailbox from going over its count.
    std::size_t length = std::min<std::size_t>(
        {kLengths[rng_.below(std::size(kLengths))], room, topic.replies.size() + 1});
    if (newest) length = std::min<std::size_t>({3, room, topic.replies.size() + 1});

    std::vector<const Person*> people = {&owner_, &other};
    if (with_third) people.push_back(&third);
    // The condition groups as (they_open or a 70% chance): the other person always opens such a
    // topic and otherwise does so seven times in ten.
    const Person* writer = topic.they_open || rng_.chance(70) ? &other : &owner_;
    std::int64_t at = start;
    // messages_ already holds other mail, so this marks where the conversation begins for the
    // filing below.
    const std::size_t first_index = messages_.size();
    for (std::size_t n = 0; n < length; ++n) {
      // Points into messages_, so it is good only until the push_back at the end of this pass,
      // which may move the elements. It is taken anew each time.
      const Message* previous = n ? &messages_.back() : nullptr;
      const Person* replied_to = previous ? previous->writer : nullptr;
      std::int64_t gap = 0;
      if (n) {
        gap = newest ? rng_.between(3, 12) * kMinute
              : work ? rng_.log_between(8 * kMinute, 30 * kHour)
                     : rng_.log_between(15 * kMinute, 50 * kHour);
        // Few answer in the night: what would fall then waits for the morning.
        if (!newest) gap = daytime(at + gap) - at;
        at += gap;
        // The conversation is cut short here rather than moved. It cannot happen to the first
        // message, so at least one is always there, and generate fills the gap with further
        // conversations.
        if (at > now_ - 2 * kMinute) break;
        // The conversation goes back and forth; in a group the third person
        // answers now and then.
        writer = writer != &owner_ ? &owner_ : with_third && rng_.chance(35) ? &third : &other;
      }
      Message m;
      m.thread = thread;
      m.at = at;
      m.writer = writer;
      m.from = address_of(*writer);
      // A reply goes to whoever wrote the message before it, and the others are copied in. When
      // the third person has just answered, the owner writes to them and the first partner moves
      // to cc.
      const Person* addressed = replied_to ? replied_to : (writer == &owner_ ? &other : &owner_);
      if (addressed == writer) addressed = writer == &owner_ ? &other : &owner_;
      m.to = {address_of(*addressed)};
      for (const Person* p : people)
        if (p != writer && p != addressed) m.cc.push_back(address_of(*p));
      m.subject = n ? "Re: " + subject : subject;
      // Both names have to be set before the texts of this message are filled, since greeting and
      // paragraphs may use them.
      s.to = std::string(addressed->first);
      s.from = std::string(writer->first);

      std::vector<std::string> paragraphs;
      std::string greeting, sign_off;
      const Circle circle = topic.circle;
      // An opening always has a greeting and a sign-off. A reply has a greeting half the time and
      // a sign-off in seven of ten, so later messages read shorter.
      if (!n) {
        greeting = fill(rng_.pick(demo::greetings(circle)), s);
        paragraphs.push_back(fill(rng_.pick(topic.openings), s));
        if (rng_.chance(40)) paragraphs.push_back(fill(rng_.pick(demo::second_paragraphs(circle)), s));
        sign_off = std::string(rng_.pick(demo::sign_offs(circle)));
      } else {
        if (rng_.chance(50)) greeting = fill(rng_.pick(demo::greetings(circle)), s);
        // Replies are taken by position, not at random, so a topic's list reads as a dialogue in
        // order, the owner and the others taking turns.
        std::string line = fill(topic.replies[n - 1], s);
        // The order of reply_openers matters: the first entry suits an answer within 30 minutes,
        // the second one after more than 20 hours. The gap is the one after any wait for the
        // morning.
        if (gap < 30 * kMinute && rng_.chance(25)) line = std::string(demo::reply_openers()[0]) + " " + line;
        if (gap > 20 * kHour && rng_.chance(40)) line = std::string(demo::reply_openers()[1]) + " " + line;
        paragraphs.push_back(std::move(line));
        if (rng_.chance(70)) sign_off = std::string(rng_.pick(demo::sign_offs(circle)));
      }
      const bool quote = previous && rng_.chance(85);
      Composed body = compose(greeting, paragraphs, sign_off, *writer, work && rng_.chance(65),
                              quote ? previous : nullptr, writes_html(*writer));
      m.text = std::move(body.text);
      m.html = std::move(body.html);
      // What a message says it carries, it carries.
      const std::string& said = paragraphs.front();
      // Searching for "ttach" finds "Attached" and "attached" alike. Only the first paragraph is
      // looked at, and replies are checked too, so an answer that mentions the attachment carries
      // one.
      if (!topic.attachment_name.empty() &&
          (said.find("ttach") != std::string::npos || said.find("photos") != std::string::npos))
        m.attachments.push_back(attachment(topic.attachment_name, topic.attachment_type, s));
      m.message_id = message_id(*writer);
      // The parent's list plus the parent itself gives the whole line of ancestors, oldest first:
      // the third message refers to the first, then the second.
      if (previous) {
        m.references = previous->references;
        m.references.push_back(previous->message_id);
      }
      messages_.push_back(std::move(m));
    }

    // Filed as the owner left them: a recent conversation (or one kept) in
    // the Inbox, an older one in the Archive, now and then one deleted;
    // what the owner wrote in Sent.
    const std::int64_t end = messages_.back().at;
    // Measured from the last message, so the received part of a conversation is filed together,
    // even if it began weeks before it ended.
    const std::int64_t age = now_ - end;
    // Under 21 days it is in the Inbox; of the older ones 12 in 100 stay there. The next line
    // sends 3 in 100 of those under 30 days to the Trash, but never the newest.
    std::string_view received = age < 21 * kDay || rng_.chance(12) ? demo_mailbox::inbox : demo_mailbox::archive;
    if (age < 30 * kDay && !newest && rng_.chance(3)) received = demo_mailbox::trash;
    for (std::size_t i = first_index; i < messages_.size(); ++i) {
      Message& m = messages_[i];
      // The owner's own mail keeps seen at its default of true, and marks the message before it as
      // answered.
      if (m.writer == &owner_) {
        m.mailbox = demo_mailbox::sent;
        if (i > first_index) messages_[i - 1].answered = true;
        continue;
      }
      m.mailbox = received;
      const std::int64_t m_age = now_ - m.at;
      // Unread are 55% of messages under two days old, 12% of those under ten and 2% beyond.
      // Archived and deleted mail stays read.
      if (received == demo_mailbox::inbox)
        m.seen = !(m_age < 2 * kDay ? rng_.chance(55) : m_age < 10 * kDay ? rng_.chance(12) : rng_.chance(2));
      m.flagged = rng_.chance(4);
    }
    // What the owner answered, and all before it, the owner has read.
    for (std::size_t i = messages_.size(); i-- > first_index + 1;) {
      // Going backwards finds the owner's last message first, and one pass over what came before
      // is enough. This has to follow the loop above, which would otherwise draw some of those
      // messages unread again. The first message is not tried, as nothing precedes it.
      if (messages_[i].writer != &owner_) continue;
      for (std::size_t j = first_index; j < i; ++j) messages_[j].seen = true;
      break;
    }
    // If the other person had the last word, the mail nearest to now is unread, whatever was drawn
    // for it.
    if (newest && messages_.back().writer != &owner_) messages_.back().seen = false;
  }

  void add_newsletters(std::size_t budget) {
    // Every issue in the period is written before any is dropped, so the budget does not change
    // the draws that follow. Sorting across all letters then makes the cut fall on the oldest,
    // whichever letter they belong to.
    std::vector<Message> issues;
    std::size_t index = 0;
    for (const demo::Newsletter& letter : demo::newsletters()) {
      const std::int64_t cadence = letter.cadence_days * kDay;
      // Starts each letter at a random point within its own cadence, so weekly letters do not all
      // arrive on the same day.
      std::int64_t at = now_ - static_cast<std::int64_t>(rng_.below(static_cast<std::size_t>(cadence))) - 3 * kHour;
      // Issues go out early in the morning.
      at = at - ((at % kDay) + kDay) % kDay + 6 * kHour + rng_.between(0, 90) * kMinute;
      // Moving to the morning can also move forward. With an anchor at 05:00, a draw of zero gives
      // 02:00 and then 06:00 or later, which is past the anchor, so a day is taken off.
      if (at > now_ - kHour) at -= kDay;
      int number = 40 + static_cast<int>(index * 23 + rng_.below(60));
      // Walks back one cadence at a time to the start of the period, the issue number falling by
      // one with each step.
      for (; at > start_; at -= cadence, --number) issues.push_back(newsletter_issue(letter, at, number));
      ++index;
    }
    // The newest issues, when the mailbox is small.
    std::sort(issues.begin(), issues.end(), [](const Message& a, const Message& b) { return a.at > b.at; });
    if (issues.size() > budget) issues.resize(budget);
    for (Message& m : issues) {
      // Numbered only now, so issues that were cut use up no thread number. Each issue is a thread
      // of its own.
      m.thread = next_thread_++;
      messages_.push_back(std::move(m));
    }
  }

  // Writes the text and the HTML from the same headline and stories, so the two parts agree. The
  // thread is left to add_newsletters.
  Message newsletter_issue(const demo::Newsletter& letter, std::int64_t at, int number) {
    Message m;
    m.at = at;
    m.from = {std::string(letter.name), std::string(letter.sender)};
    m.to = {address_of(owner_)};
    const std::string headline(rng_.pick(letter.headlines));
    m.subject = std::string(letter.name) + " #" + std::to_string(number) + ": " + headline;
    const std::string domain(letter.domain);
    const std::string accent(letter.accent);
    // Three stories, none twice.
    std::vector<std::size_t> picks;
    // Draws again on a repeat. The limit matters: with only two stories on the list, waiting for a
    // third different one would never end.
    while (picks.size() < std::min<std::size_t>(3, letter.stories.size())) {
      const std::size_t p = rng_.below(letter.stories.size());
      if (std::find(picks.begin(), picks.end(), p) == picks.end()) picks.push_back(p);
    }
    // One token per issue, used both in the unsubscribe link and in the address of the one-pixel
    // image at the end of the page.
    const std::string reader = rng_.hex(12);
    std::string text = headline + "\n" + std::string(letter.name) + ", issue " + std::to_string(number) + "\n\n";
    std::string stories_html;
    for (std::size_t p : picks) {
      const std::string_view story = letter.stories[p];
      // A story is stored as title, bar, body, split at the first bar; further bars stay in the
      // body.
      const std::size_t bar = story.find('|');
      const std::string title(story.substr(0, bar));
      const std::string body(story.substr(bar + 1));
      // Lower-case letters and digits, with any run of other characters as one hyphen and none in
      // front: "It's 5 o'clock" becomes "it-s-5-o-clock". A closing question mark leaves a hyphen
      // at the end.
      std::string slug;
      for (char c : title) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
          slug += c;
        else if (c >= 'A' && c <= 'Z')
          slug += static_cast<char>(c - 'A' + 'a');
        else if (!slug.empty() && slug.back() != '-')
          slug += '-';
      }
      const std::string link = "https://" + domain + "/read/" + slug;
      text += title + "\n" + body + "\nRead more: " + link + "\n\n";
      stories_html +=
          "<tr><td style=\"padding:0 32px 20px\"><h2 style=\"font-size:18px;margin:0 0 6px;color:#111827\">" +
          html_escaped(title) + "</h2><p style=\"margin:0 0 8px;color:#374151\">" + html_escaped(body) +
          "</p><p style=\"margin:0\"><a href=\"" + link + "\" style=\"color:" + accent +
          ";font-weight:bold;text-decoration:none\">Read more &rarr;</a></p></td></tr>";
    }
    const std::string unsubscribe = "https://" + domain + "/unsubscribe?r=" + reader;
    text += "You are receiving this because you subscribed at " + domain + ".\nUnsubscribe: " + unsubscribe + "\n";
    m.text = std::move(text);
    m.html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escaped(std::string(letter.name)) +
             "</title></head><body style=\"margin:0;padding:0;background:#f3f1ec;font-family:Georgia,'Times New "
             "Roman',serif\">"
             "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
             "style=\"background:#f3f1ec\"><tr><td align=\"center\" style=\"padding:24px 0\">"
             "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
             "style=\"background:#ffffff;border-radius:6px\">"
             "<tr><td><img src=\"https://img." +
             domain + "/issues/" + std::to_string(number) + "/header.png\" width=\"600\" height=\"180\" alt=\"" +
             html_escaped(std::string(letter.name)) +
             "\" style=\"display:block;border:0\"></td></tr>"
             "<tr><td style=\"padding:24px 32px 8px\"><p style=\"margin:0;color:" +
             accent + ";font-size:12px;letter-spacing:1px;text-transform:uppercase\">Issue " + std::to_string(number) +
             "</p><h1 style=\"margin:4px 0 16px;font-size:26px;color:#111827\">" + html_escaped(headline) +
             "</h1></td></tr>" + stories_html +
             "<tr><td style=\"padding:16px "
             "32px;background:#1f2937;color:#d1d5db;font-size:12px;font-family:Helvetica,Arial,sans-serif\">"
             "You are receiving this because you subscribed at " +
             domain + ". <a href=\"" + unsubscribe +
             "\" style=\"color:#ffffff\">Unsubscribe</a></td></tr></table>"
             "<img src=\"https://" +
             domain + "/open/" + reader +
             ".gif\" width=\"1\" height=\"1\" alt=\"\">"
             "</td></tr></table></body></html>";
    m.message_id = rng_.hex(24) + "@" + domain;
    const std::int64_t age = now_ - at;
    // Ten days in the Inbox, then the Newsletters folder. Of the recent issues 60% are unread, of
    // the older ones 45%.
    m.mailbox = age < 10 * kDay ? demo_mailbox::inbox : demo_mailbox::newsletters;
    m.seen = !rng_.chance(age < 10 * kDay ? 60 : 45);
    return m;
  }

  void add_notices(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const demo::Notice& notice = rng_.pick(demo::notices());
      // Drawn per notice and shared by subject, body and attachment name, so a number mentioned in
      // each is the same one.
      Slots s = slots();
      Message m;
      m.thread = next_thread_++;
      m.at = working_hours(rng_.between(start_, now_ - 2 * kHour));
      m.from = {std::string(notice.sender_name), std::string(notice.sender)};
      m.to = {address_of(owner_)};
      m.subject = capitalised(fill(notice.subject, s));
      m.text = fill(notice.body, s) + "\n\n" + std::string(notice.sender_name) + "\nhttps://www." +
               std::string(notice.domain) + "/";
      if (!notice.attachment_name.empty())
        m.attachments.push_back(attachment(notice.attachment_name, notice.attachment_type, s));
      m.message_id = rng_.hex(24) + "@" + std::string(notice.domain);
      const std::int64_t age = now_ - m.at;
      // The order of the tests decides: a recent notice is in the Inbox whatever its kind, and an
      // older travel notice with an attachment goes to Travel, not to Receipts.
      if (age < 14 * kDay)
        m.mailbox = demo_mailbox::inbox;
      else if (notice.travel)
        m.mailbox = demo_mailbox::travel;
      else if (!notice.attachment_name.empty())
        m.mailbox = demo_mailbox::receipts;
      else
        m.mailbox = demo_mailbox::archive;
      // Only notices under 14 days can be unread, 40% of them; older ones count as read.
      m.seen = !(age < 14 * kDay && rng_.chance(40));
      m.flagged = !notice.attachment_name.empty() && rng_.chance(10);
      messages_.push_back(std::move(m));
    }
  }

  void add_junk(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // Taken in order and started over when the list runs out, so texts repeat only after each
      // was used once, and then with newly drawn slots.
      const demo::Junk& j = demo::junk()[i % demo::junk().size()];
      Slots s = slots();
      Message m;
      m.thread = next_thread_++;
      // Always from the last 14 days, which in a small mailbox can reach back past start_, as the
      // period there may be only 10 days.
      m.at = rng_.between(now_ - 14 * kDay, now_ - kHour);
      m.from = {std::string(j.sender_name), std::string(j.sender)};
      m.to = {address_of(owner_)};
      m.subject = fill(j.subject, s);
      m.text = fill(j.body, s);
      m.html = "<html><body><div style=\"text-align:center\"><img src=\"https://cdn." + domain_of(j.sender) +
               "/banner.jpg\" width=\"560\" alt=\"\">" + html_paragraphs(m.text) + "<p><a href=\"https://" +
               domain_of(j.sender) + "/claim?id=" + rng_.hex(10) +
               "\" style=\"background:#dc2626;color:#fff;padding:12px 24px;text-decoration:none\">CLAIM "
               "NOW</a></p></div></body></html>";
      m.message_id = rng_.hex(24) + "@" + domain_of(j.sender);
      m.mailbox = demo_mailbox::junk;
      m.seen = false;
      messages_.push_back(std::move(m));
    }
  }

  void add_drafts(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // count must not exceed the number of drafts; generate limits it. Taken in list order, so
      // the first draft is the one a small mailbox gets.
      const demo::Draft& d = demo::drafts()[i];
      Message m;
      m.thread = next_thread_++;
      m.at = rng_.between(now_ - 4 * kDay, now_ - 3 * kHour);
      m.writer = &owner_;
      m.from = address_of(owner_);
      // d.to is an index into demo::people(), so reordering that list changes whom a draft is
      // addressed to.
      m.to = {address_of(demo::people()[d.to])};
      m.subject = std::string(d.subject);
      m.text = std::string(d.body);
      m.message_id = message_id(owner_);
      m.mailbox = demo_mailbox::drafts;
      m.draft = true;
      messages_.push_back(std::move(m));
    }
  }

  Rng rng_;
  std::int64_t now_;
  // The start of the period, set by generate before any add_ method runs; newsletters, notices and
  // conversations reach back to it.
  std::int64_t start_ = 0;
  Person owner_;
  std::map<Circle, std::vector<const Person*>> by_circle_;
  std::vector<Message> messages_;
  // Goes up by one for each conversation, issue, notice, junk message and draft, so no two of them
  // share a thread.
  std::size_t next_thread_ = 1;
};

json::Array address_list(const std::vector<Address>& list) {
  json::Array out;
  for (const Address& a : list) {
    json::Object o;
    o.insert_or_assign("name", a.name);
    o.insert_or_assign("email", a.email);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Object body_part(const std::string& part_id, const std::string& blob, std::string_view type, std::uint64_t size) {
  json::Object p;
  p.insert_or_assign("partId", part_id);
  p.insert_or_assign("blobId", blob);
  p.insert_or_assign("size", size);
  p.insert_or_assign("type", std::string(type));
  p.insert_or_assign("charset", "utf-8");
  return p;
}

json::Object body_value(const std::string& text) {
  json::Object v;
  v.insert_or_assign("value", text);
  v.insert_or_assign("isEncodingProblem", false);
  v.insert_or_assign("isTruncated", false);
  return v;
}

// The Email object as a server serves it.
json::Object email_object(const Message& m, const std::string& id, const std::string& thread, std::int64_t sent_at) {
  // The id itself is not a member here; it goes to server.put beside the object. Here it only
  // forms the blob ids, such as Be7 for the message e7 and Be7-1 for its text.
  json::Object e;
  const std::string blob = "B" + id;
  e.insert_or_assign("blobId", blob);
  e.insert_or_assign("threadId", thread);
  e.insert_or_assign("mailboxIds", json::Object::from_members({{std::string(m.mailbox), json::Value(true)}}));
  // A keyword is present with true or not there at all, as JMAP has it; an unread message simply
  // lacks $seen.
  json::Object keywords;
  if (m.seen) keywords.insert_or_assign("$seen", true);
  if (m.flagged) keywords.insert_or_assign("$flagged", true);
  if (m.answered) keywords.insert_or_assign("$answered", true);
  if (m.draft) keywords.insert_or_assign("$draft", true);
  e.insert_or_assign("keywords", std::move(keywords));
  e.insert_or_assign("receivedAt", utc_date(m.at));
  e.insert_or_assign("sentAt", utc_date(sent_at));
  e.insert_or_assign("subject", m.subject);
  e.insert_or_assign("messageId", json::Array{json::Value(m.message_id)});
  // A message that starts a conversation has neither member; in a reply, the last reference is its
  // parent.
  if (!m.references.empty()) {
    e.insert_or_assign("inReplyTo", json::Array{json::Value(m.references.back())});
    json::Array refs;
    for (const std::string& r : m.references) refs.emplace_back(r);
    e.insert_or_assign("references", std::move(refs));
  }
  e.insert_or_assign("from", address_list({m.from}));
  e.insert_or_assign("to", address_list(m.to));
  e.insert_or_assign("cc", address_list(m.cc));

  // An estimate of the raw message, as no raw form exists: a flat 700 bytes for headers, then
  // addresses, bodies and attachments as they are added below.
  std::uint64_t size = 700 + m.subject.size();
  for (const auto* list : {&m.to, &m.cc})
    for (const Address& a : *list) size += a.name.size() + a.email.size() + 8;
  json::Object values;
  json::Object text = body_part("1", blob + "-1", "text/plain", m.text.size());
  values.insert_or_assign("1", body_value(m.text));
  size += m.text.size();
  json::Array html_body;
  if (!m.html.empty()) {
    html_body.emplace_back(body_part("2", blob + "-2", "text/html", m.html.size()));
    values.insert_or_assign("2", body_value(m.html));
    size += m.html.size() + 200;
  } else {
    // A text-only message lists its text part under htmlBody too, as JMAP does. This has to be a
    // copy, since textBody takes the part by move later on.
    html_body.emplace_back(text);
  }
  json::Array attachments;
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const Attachment& a = m.attachments[i];
    // Part 1 is the text and 2 the HTML, so attachments count from 3, even when there is no HTML
    // and 2 goes unused.
    const std::string part_id = std::to_string(i + 3);
    json::Object p;
    p.insert_or_assign("partId", part_id);
    p.insert_or_assign("blobId", blob + "-" + part_id);
    p.insert_or_assign("size", a.size);
    p.insert_or_assign("type", a.type);
    p.insert_or_assign("name", a.name);
    p.insert_or_assign("disposition", "attachment");
    attachments.emplace_back(std::move(p));
    // Base64 makes 4 characters of every 3 bytes, so 18,000 bytes count as 24,000, plus 200 for
    // the part's headers. Multiplying first keeps the integer division exact enough.
    size += a.size * 4 / 3 + 200;
  }
  e.insert_or_assign("textBody", json::Array{json::Value(std::move(text))});
  e.insert_or_assign("htmlBody", std::move(html_body));
  // Has to be read before the next line moves the array away.
  e.insert_or_assign("hasAttachment", !attachments.empty());
  e.insert_or_assign("attachments", std::move(attachments));
  e.insert_or_assign("bodyValues", std::move(values));
  e.insert_or_assign("size", size);
  e.insert_or_assign("preview", email_preview(m.text));
  return e;
}

void put_mailbox(FakeJmapServer& server, std::string_view id, const char* name, const char* role, int order) {
  json::Object box;
  box.insert_or_assign("name", name);
  box.insert_or_assign("parentId", nullptr);
  if (*role) box.insert_or_assign("role", role);
  box.insert_or_assign("sortOrder", order);
  box.insert_or_assign("isSubscribed", true);
  server.put("Mailbox", std::string(id), std::move(box));
}

std::string local_date_time(std::int64_t at) {
  std::string t = utc_date(at);
  t.pop_back();  // the calendar's times are local, without the zone
  return t;
}

}  // namespace

// Creates the mailboxes, then generates, shifts, sorts and numbers the messages, and puts each
// with its thread. Ids follow the shifted dates, so sorting has to come before numbering.
void put_demo_mail(FakeJmapServer& server, const DemoMailOptions& options) {
  put_mailbox(server, demo_mailbox::inbox, "Inbox", "inbox", 1);
  put_mailbox(server, demo_mailbox::drafts, "Drafts", "drafts", 2);
  put_mailbox(server, demo_mailbox::sent, "Sent", "sent", 3);
  put_mailbox(server, demo_mailbox::archive, "Archive", "archive", 4);
  put_mailbox(server, demo_mailbox::junk, "Junk", "junk", 5);
  put_mailbox(server, demo_mailbox::trash, "Trash", "trash", 6);
  put_mailbox(server, demo_mailbox::receipts, "Receipts", "", 10);
  put_mailbox(server, demo_mailbox::travel, "Travel", "", 11);
  put_mailbox(server, demo_mailbox::newsletters, "Newsletters", "", 12);

  std::vector<Message> messages = DemoMail(options, kDemoAnchor).generate(options.emails);
  // Written up to the anchor, the mail is moved to end near now: each date
  // keeps its distance from now, whenever the demo starts.
  const std::int64_t shift = (options.now ? options.now : base::unix_now()) - kDemoAnchor;
  for (Message& m : messages) m.at += shift;
  // Numbered oldest first, as servers hand out ids.
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.at < b.at; });
  // A sequence of its own for the delivery delays, seeded next to the mail's.
  Rng delay(options.seed + 1);
  // Filled while walking the messages by date, so each thread lists its emails oldest first, the
  // order JMAP asks for.
  std::map<std::size_t, json::Array> threads;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    const std::string id = "e" + std::to_string(i + 1);
    const std::string thread = "t" + std::to_string(m.thread);
    // Mail from others took a moment to arrive.
    const std::int64_t sent_at = m.writer && m.mailbox == demo_mailbox::sent ? m.at : m.at - delay.between(2, 90);
    server.put("Email", id, email_object(m, id, thread, sent_at));
    threads[m.thread].emplace_back(id);
  }
  for (auto& [n, ids] : threads) {
    json::Object t;
    t.insert_or_assign("emailIds", std::move(ids));
    server.put("Thread", "t" + std::to_string(n), std::move(t));
  }
  server.keep_mailbox_counts();
}

void put_demo_contacts_and_events(FakeJmapServer& server, std::int64_t now) {
  if (!now) now = base::unix_now();
  server.put_address_book("contacts", "Contacts", true);
  std::size_t n = 0;
  for (const Person& p : demo::people()) {
    // Numbered by position in demo::people(), c1 first; a change in that order gives people other
    // ids.
    const std::string id = "c" + std::to_string(++n);
    server.put_contact_card(id, full_name(p), {std::string(p.email)}, std::string("contacts"));
    if (p.company.empty()) continue;
    // Work contacts with their company, title and telephone, as JSContact has them.
    json::Object card = *server.object("ContactCard", id);
    // JSContact keeps these as maps from an id to an entry, not as lists; o1, t1 and p1 need only
    // be unique within their own map.
    card.insert_or_assign("organizations",
                          json::Object::from_members(
                              {{"o1", json::Object::from_members({{"name", json::Value(std::string(p.company))}})}}));
    card.insert_or_assign("titles",
                          json::Object::from_members(
                              {{"t1", json::Object::from_members({{"name", json::Value(std::string(p.title))}})}}));
    if (!p.phone.empty())
      card.insert_or_assign("phones",
                            json::Object::from_members(
                                {{"p1", json::Object::from_members({{"number", json::Value(std::string(p.phone))}})}}));
    server.put("ContactCard", id, std::move(card));
  }

  server.put_calendar("work", "Work", std::string("#2563eb"));
  server.put_calendar("personal", "Personal", std::string("#16a34a"));
  // Midnight UTC of the current day, from which every event's day and hour are counted.
  const std::int64_t today = now - ((now % kDay) + kDay) % kDay;
  // A fixed seed, so the calendar does not follow options.seed. The draws still depend on the
  // weekday of now, as weekends take different ones.
  Rng rng(11);
  std::size_t event = 0;
  auto add = [&](const char* calendar, std::string_view title, std::int64_t at, const char* duration) {
    server.put_calendar_event("ev" + std::to_string(++event), calendar, std::string(title), local_date_time(at),
                              duration);
  };
  const auto titles = demo::event_titles();
  // Five weeks in all, from a week ago to 27 days ahead.
  for (std::int64_t d = -7; d < 28; ++d) {
    const std::int64_t day = today + d * kDay;
    const std::int64_t weekday = (day / kDay + 4) % 7;  // 1970-01-01 was a Thursday; 0: Sunday
    const bool weekend = weekday == 0 || weekday == 6;
    if (!weekend) add("work", titles[0], day + 9 * kHour + 30 * kMinute, "PT15M");
    // Two or three more things most days, from the owner's week.
    const std::size_t more = weekend ? rng.below(2) : 1 + rng.below(2);
    // A weekday gets one or two of these and a weekend day none or one. Times are drawn
    // independently, so events can overlap.
    for (std::size_t i = 0; i < more; ++i) {
      // Entry 0 is the 09:30 event of every weekday and is left out here, so the list needs at
      // least two titles.
      const std::string_view title = titles[1 + rng.below(titles.size() - 1)];
      const bool personal = weekend || title == "Dentist" || title == "Book club" || title == "Yoga" ||
                            title.find("Climbing") != std::string_view::npos ||
                            title.find("Dinner") != std::string_view::npos;
      // Private events on weekdays start at 18:00, 19:00 or 20:00; work events, and everything at
      // a weekend, start on the hour from 10:00 to 16:00.
      const std::int64_t hour = personal && !weekend ? 18 + static_cast<std::int64_t>(rng.below(3))
                                                     : 10 + static_cast<std::int64_t>(rng.below(7));
      add(personal ? "personal" : "work", title, day + hour * kHour, rng.chance(50) ? "PT1H" : "PT30M");
    }
  }
}

// With options.now at 0, mail and calendar each read the clock for themselves, the calendar a
// little later.
void put_demo_account(FakeJmapServer& server, const DemoMailOptions& options) {
  put_demo_mail(server, options);
  put_demo_contacts_and_events(server, options.now);
}

}  // namespace vantle::testing
