/*
 * Fills a fake JMAP server with mail made from a seed: five mailboxes, then the e-mails, then the
 * threads that list them. A Generator draws words, flags and addresses from one random sequence,
 * so the same seed and the same order of calls give the same mail. put_generated_mail relies on
 * that and runs the generator twice, first to count what each mailbox will hold and then to store
 * the e-mails. utc_date turns seconds into the timestamps they carry.
 */
#include <vantle/testing/generated_mail.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::testing {

namespace {

// A prefix and a number ("M12"); built by appending, which GCC 12's -O3
// does not mistake for an overlapping copy as it does `"M" + to_string(n)`.
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    // The vocabulary is drawn from the same rng_ as the mail, so changing its size or the word
    // lengths changes all the mail that follows.
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int n = length(rng_); n > 0; --n) w += static_cast<char>(letter(rng_));
      words_.push_back(std::move(w));
    }
  }

  // The e-mail is dated n minutes after a fixed start: n = 2 gives 1'700'000'120. Each call moves
  // rng_ on, so the result depends on the calls before it as well as on n.
  json::Object email(std::size_t n) {
    const std::string received = utc_date(1'700'000'000 + static_cast<std::int64_t>(n) * 60);
    json::Object e;
    e.insert_or_assign("blobId", numbered("B", n));
    e.insert_or_assign("threadId", thread_of(n));
    json::Object boxes;
    boxes.insert_or_assign(numbered("mb", rng_() % 5), true);
    e.insert_or_assign("mailboxIds", std::move(boxes));
    json::Object keywords;
    if (rng_() % 3 != 0) keywords.insert_or_assign("$seen", true);
    e.insert_or_assign("keywords", std::move(keywords));
    e.insert_or_assign("size", static_cast<std::uint64_t>(2000 + rng_() % 50'000));
    e.insert_or_assign("receivedAt", received);
    e.insert_or_assign("sentAt", received);
    e.insert_or_assign("subject", text(3 + static_cast<int>(rng_() % 6)));
    e.insert_or_assign("preview", text(15));
    e.insert_or_assign("messageId", json::Array{json::Value(numbered("m", n) + "@mail.example")});
    e.insert_or_assign("from", json::Array{address()});
    e.insert_or_assign("to", json::Array{address(), address()});
    e.insert_or_assign("cc", json::Array{});
    e.insert_or_assign("hasAttachment", rng_() % 10 == 0);
    return e;
  }

  // Spreads 16 e-mails over 10 threads by integer division: 0 and 1 give T0, 2 and 3 give T1, 4
  // alone gives T2. It draws no random numbers, so calling it does not disturb the sequence.
  static std::string thread_of(std::size_t n) { return numbered("T", n * 10 / 16); }

 private:
  std::string text(int n) {
    std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words_[pick(rng_)];
    }
    return out;
  }
  json::Value address() {
    json::Object a;
    a.insert_or_assign("name", text(2));
    a.insert_or_assign("email", text(1) + "@" + text(1) + ".example");
    return json::Value(std::move(a));
  }

  std::mt19937 rng_;
  std::vector<std::string> words_;
};

}  // namespace

std::string utc_date(std::int64_t secs) {
  const auto t = std::chrono::sys_seconds{std::chrono::seconds{secs}};
  // floor rounds to the earlier day, so the time of day is never negative: 86'461 seconds leave
  // 61, printed as 00:01:01, and -1 gives 23:59:59 of the day before.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{t - day};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return out;
}

void put_generated_mail(FakeJmapServer& server, std::size_t count, std::uint32_t seed) {
  const char* names[][2] = {
      {"Inbox", "inbox"}, {"Archive", "archive"}, {"Sent", "sent"}, {"Trash", "trash"}, {"Lists", ""}};
  // The mailboxes carry the counts a server reports, so a client that shows
  // them reads what the generated mail holds. A first pass with the same seed
  // counts; the mailboxes still go in before the mail.
  struct Counts {
    std::uint64_t emails = 0, unread = 0;
    // Sets, so that two e-mails of one thread in the same mailbox count as one thread.
    std::set<std::string> threads, unread_threads;
  };
  std::map<std::string, Counts> counts;
  {
    Generator count_pass(seed);
    for (std::size_t n = 0; n < count; ++n) {
      const json::Object e = count_pass.email(n);
      const bool unread = !e.find("keywords")->if_object()->contains("$seen");
      const std::string thread = Generator::thread_of(n);
      for (const auto& member : *e.find("mailboxIds")->if_object()) {
        Counts& c = counts[member.key];
        ++c.emails;
        c.threads.insert(thread);
        if (unread) {
          ++c.unread;
          c.unread_threads.insert(thread);
        }
      }
    }
  }
  for (int m = 0; m < 5; ++m) {
    const std::string id = numbered("mb", static_cast<std::size_t>(m));
    // Creates a zero entry for a mailbox that got no mail. The ids mb0 to mb4 must match the % 5
    // in Generator::email.
    const Counts& c = counts[id];
    json::Object box;
    box.insert_or_assign("name", names[m][0]);
    if (*names[m][1]) box.insert_or_assign("role", names[m][1]);
    box.insert_or_assign("totalEmails", c.emails);
    box.insert_or_assign("unreadEmails", c.unread);
    box.insert_or_assign("totalThreads", static_cast<std::uint64_t>(c.threads.size()));
    box.insert_or_assign("unreadThreads", static_cast<std::uint64_t>(c.unread_threads.size()));
    server.put("Mailbox", id, std::move(box));
  }
  // A fresh generator with the same seed and n again from 0 up repeats the counted mail; a draw
  // added to only one of the passes would make the counts wrong.
  Generator generate(seed);
  std::map<std::string, json::Array> threads;
  for (std::size_t n = 0; n < count; ++n) {
    threads[Generator::thread_of(n)].emplace_back(numbered("M", n));
    server.put("Email", numbered("M", n), generate.email(n));
  }
  for (auto& [id, ids] : threads) {
    json::Object t;
    t.insert_or_assign("emailIds", json::Value(std::move(ids)));
    server.put("Thread", id, std::move(t));
  }
}

}  // namespace vantle::testing
