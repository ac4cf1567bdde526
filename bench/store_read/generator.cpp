// The benchmark's account, written through the store's writers as a first
// sync writes it (newest first): envelopes, links and threads by sync
// batches, bodies (and their index text) by the body writer, in chunks so
// that memory stays small.
#include "generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/store/store.hpp>

#include "support/store_wait.hpp"

#include "writer.hpp"

namespace vantle::bench {

namespace {

using store::Store;
using store::StoreError;

// Ranks drawn with probability falling as 1/(rank+1)^s.
class Zipf {
 public:
  // Running sums of the weights, divided by their total so that the last entry is 1. For n = 3 and
  // s = 1 the weights 1, 1/2 and 1/3 give about 0.545, 0.818 and 1. n must be at least 1, since a
  // draw returns an index into this table.
  Zipf(std::size_t n, double s) {
    cdf_.reserve(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cdf_.push_back(sum += 1.0 / std::pow(double(i + 1), s));
    for (double& c : cdf_) c /= sum;
  }
  template <class Rng>
  std::size_t operator()(Rng& rng) const {
    // The first entry not below u is the rank: with the three entries 0.545, 0.818 and 1, u = 0.6
    // gives rank 1. The min keeps the result a valid index even if the search ran off the end.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

constexpr std::string_view syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "ta",  "po",  "se",  "di",
                                          "fa",  "gu",  "ho",  "ji",  "ve",  "zo",  "bri", "cla", "dro",
                                          "fle", "gri", "pla", "sto", "tre", "vin", "mor", "pal", "ser",
                                          "tan", "cor", "lum", "nex", "bo",  "wa",  "yu"};
constexpr std::string_view first_names[] = {"Ann", "Bob", "Cara", "Dev", "Eli", "Fay", "Gus",  "Hana", "Ivo", "Jo",
                                            "Kim", "Lea", "Max",  "Nia", "Oto", "Pia", "Quin", "Ray",  "Sol", "Tia"};
constexpr std::string_view last_names[] = {"Adler", "Baker", "Chen", "Diaz", "Engel", "Fox",  "Gray",  "Hill",
                                           "Ito",   "Jung",  "Kova", "Lund", "Moss",  "Nagy", "Ortiz", "Park"};

// The vocabulary, commonest first; several of the commonest begin with the
// common prefix.
std::vector<std::string> make_words(std::mt19937_64& rng, std::size_t n) {
  std::set<std::string> seen;
  std::vector<std::string> words;
  const std::size_t count = std::size(syllables);
  // A repeated word is dropped and drawn again, so n must stay below the 34 * 34 + 34 * 34 * 34 =
  // 40,460 words that two or three syllables can form, or the loop would not end. A word's
  // position is its rank.
  while (words.size() < n) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < parts; ++i) w += syllables[rng() % count];
    if (seen.insert(w).second) words.push_back(w);
  }
  // Draws nothing from rng and needs at least ten words. A word that already begins with the
  // prefix stays as it is.
  for (std::size_t rank : {0u, 2u, 5u, 9u}) {
    if (!words[rank].starts_with(common_prefix)) words[rank] = std::string(common_prefix) + words[rank];
  }
  return words;
}

struct Sender {
  std::string name;
  std::string email;
};

Sender sender(std::size_t rank) {
  const auto first = first_names[rank % std::size(first_names)];
  const auto last = last_names[(rank / std::size(first_names)) % std::size(last_names)];
  return {fmt::format("{} {}", first, last), fmt::format("{}.{}.{}@domain{}.example", first, last, rank, rank % 50)};
}

constexpr std::size_t frequent_rank = 20;

// An e-mail's index in the plan is its identity: its id and its membership of the marked sets both
// come from it.
struct Planned {
  std::uint32_t thread;  // index; the huge thread is the last
  std::int64_t at;
};

// Holds every field of the shape, so a change to any one makes ensure_account write the file
// again. A change to what generate writes for the same shape goes unnoticed unless the leading
// version text changes too.
std::string shape_text(const AccountShape& s) {
  return fmt::format("v2:{}:{}:{}:{}:{}:{}", s.threads, s.emails, s.huge_thread, s.sparse_folder, s.mid_folder, s.seed);
}

// The output follows from the seed and the order of the draws, so a draw added, dropped or moved
// changes everything after it. The shape needs more than 6,500 threads, and enough e-mails for one
// in each normal thread plus the huge thread.
void generate(const Store& db, const AccountShape& shape) {
  std::mt19937_64 rng(shape.seed);
  const auto words = make_words(rng, 20000);
  const Zipf word_rank(words.size(), 1.0);
  const Zipf sender_rank(3000, 1.0);

  // When each e-mail arrives and which thread it belongs to.
  const std::uint32_t normal_threads = shape.threads - 1;
  const std::uint32_t normal_emails = shape.emails - shape.huge_thread;
  constexpr std::int64_t base = 1500000000;
  constexpr std::int64_t span = 5LL * 365 * 86400;
  const std::int64_t step = span / shape.threads;
  std::vector<std::int64_t> first_at(normal_threads);
  // Each thread starts inside its own slot, 788 seconds wide for 200,000 threads, so a higher
  // index is always a later start.
  for (std::uint32_t t = 0; t < normal_threads; ++t) first_at[t] = base + t * step + std::int64_t(rng() % step);
  std::vector<Planned> plan;
  plan.reserve(shape.emails);
  // One e-mail for each thread first, so that none is empty; the rest then join random threads,
  // from a minute to about five days after the start.
  for (std::uint32_t t = 0; t < normal_threads; ++t) plan.push_back({t, first_at[t]});
  for (std::uint32_t i = normal_threads; i < normal_emails; ++i) {
    const auto t = static_cast<std::uint32_t>(rng() % normal_threads);
    plan.push_back({t, first_at[t] + 60 + std::int64_t(rng() % (5 * 86400))});
  }
  // The huge thread ends a few thousand threads below the top of the list.
  const std::int64_t huge_newest = first_at[normal_threads - 6500];
  for (std::uint32_t i = 0; i < shape.huge_thread; ++i) {
    // Only the last e-mail carries huge_newest. The others are at least a second older, which
    // fixes the thread's newest time exactly.
    plan.push_back({normal_threads,
                    i + 1 == shape.huge_thread ? huge_newest : huge_newest - 1 - std::int64_t(rng() % (300 * 86400))});
  }
  // Plan indices below normal_emails, so the huge thread is never marked. The sets ignore repeats,
  // hence loops that run until the size is reached; one e-mail may be in several sets.
  std::set<std::size_t> sparse, mid, rare, phrase;
  while (sparse.size() < shape.sparse_folder) sparse.insert(rng() % normal_emails);
  while (mid.size() < shape.mid_folder) mid.insert(rng() % normal_emails);
  while (rare.size() < 9) rare.insert(rng() % normal_emails);
  while (phrase.size() < 300) phrase.insert(rng() % normal_emails);

  std::vector<jmap::Mailbox> mailboxes;
  int order = 0;
  for (auto [id, role] :
       {std::pair{"inbox", "inbox"}, {"archive", "archive"}, {"sent", "sent"}, {sparse_folder, ""}, {mid_folder, ""}}) {
    jmap::Mailbox m;
    m.account_id = account_id;
    m.id = id;
    m.name = id;
    if (*role) m.role = jmap::mailbox_role_from_text(role);
    m.sort_order = static_cast<std::uint32_t>(order++);
    mailboxes.push_back(std::move(m));
  }
  wait(db.upsert_account({account_id, "Bench <me@example.com>", true, false}));

  // Written as a first sync writes them: newest first, a window at a time.
  std::vector<std::size_t> newest_first(plan.size());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = i;
  // Sorts indices and leaves the plan in place, because the ids and marked sets refer to plan
  // positions. Stable, so e-mails of the same second keep plan order and the result depends on the
  // seed alone.
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [&](std::size_t x, std::size_t y) { return plan[x].at > plan[y].at; });
  constexpr std::size_t chunk = 10000;
  for (std::size_t begin = 0; begin < plan.size(); begin += chunk) {
    store::SyncBatch batch;
    if (begin == 0) batch.mailboxes = mailboxes;
    std::vector<std::pair<std::string, store::BodyRow>> bodies;
    for (std::size_t k = begin; k < std::min(plan.size(), begin + chunk); ++k) {
      const std::size_t i = newest_first[k];
      const Planned& p = plan[i];
      const bool huge = p.thread == normal_threads;
      store::EmailRow r;
      r.id = fmt::format("m{:06}", i);
      r.thread_id = huge ? std::string(huge_thread_id) : fmt::format("t{:06}", p.thread);
      r.blob_id = "b" + r.id;
      r.received_at = p.at;
      // The huge thread's senders have ranks 21 to 50, which keeps its thousands of e-mails from
      // adding to the frequent sender's.
      const Sender from = sender(huge ? frequent_rank + 1 + rng() % 30 : sender_rank(rng));
      r.from = {{from.name, from.email}};
      r.to = {{"Me", owner_address}};
      std::string body;
      const int length = 40 + static_cast<int>(rng() % 40);
      for (int w = 0; w < length; ++w) {
        if (!body.empty()) body += ' ';
        body += words[word_rank(rng)];
      }
      // Marked text goes at the end, past the preview: 40 words of at least four letters with
      // their spaces already take 199 characters, and the preview takes 120.
      if (rare.contains(i)) body += std::string(" ") + rare_word;
      if (phrase.contains(i)) body += std::string(" the ") + phrase_words + " is due";
      std::string subject;
      for (int w = 0, n = 3 + static_cast<int>(rng() % 4); w < n; ++w) {
        if (!subject.empty()) subject += ' ';
        subject += words[word_rank(rng)];
      }
      // The subject's words are drawn for the huge thread too, though unused there.
      r.subject = huge ? "weekly digest" : subject;
      r.preview = body.substr(0, 120);
      r.keywords["$seen"] = rng() % 100 < 85;
      if (rng() % 100 < 3) r.keywords["$flagged"] = true;
      r.has_attachment = rng() % 100 < 8;
      // Six in ten go to the inbox, three to the archive and one to sent; the marked folders are
      // added to that one, not put in its place.
      const auto roll = rng() % 10;
      r.mailbox_ids = {roll < 6 ? "inbox" : roll < 9 ? "archive" : "sent"};
      if (sparse.contains(i)) r.mailbox_ids.emplace_back(sparse_folder);
      if (mid.contains(i)) r.mailbox_ids.emplace_back(mid_folder);
      // Copies the id before the next line moves r away, and moves the body only after the preview
      // was cut from it.
      bodies.emplace_back(r.id, store::BodyRow{std::move(body), std::nullopt, false, {}});
      batch.emails.push_back(std::move(r));
    }
    wait(db.apply_batch(account_id, std::move(batch)));
    wait(db.write_tx([bodies = std::move(bodies)](store::Connection& tx) -> std::expected<void, StoreError> {
      for (const auto& [id, body] : bodies) {
        if (auto r = store::writer::store_body(tx, account_id, id, body); !r) return r;
      }
      return {};
    }));
    std::fprintf(stderr, "\rgenerating the benchmark account: %zu of %zu e-mails", std::min(plan.size(), begin + chunk),
                 plan.size());
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

std::string frequent_sender() { return sender(frequent_rank).email; }

// Must draw the same count from the same seed as generate, before anything else, to give the same
// words.
std::vector<std::string> vocabulary(const AccountShape& shape) {
  // The generator's first draws.
  std::mt19937_64 rng(shape.seed);
  return make_words(rng, 20000);
}

void ensure_account(const std::filesystem::path& file, const AccountShape& shape) {
  const std::string marker = shape_text(shape);
  {
    auto db = Store::open(file);
    if (!db) throw std::runtime_error("cannot open " + file.string() + ": " + db.error().message());
    // The inner scope closes the store before its files are removed below.
    if (wait(db->get_meta("bench.account")) == marker) return;
  }
  // The side files go too, so that no old log is left beside the new database. A missing file is
  // no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  auto db = Store::open(file);
  if (!db) throw std::runtime_error("cannot open " + file.string() + ": " + db.error().message());
  generate(*db, shape);
  // Written last, so a run that stops midway leaves no marker and the next one starts afresh.
  wait(db->set_meta("bench.account", marker));
}

}  // namespace vantle::bench
