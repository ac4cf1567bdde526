// Text -> tree, tree -> e-mail records and end to end, on generated JMAP
// replies: 500 e-mails of an Email/get window (~600 KB), one e-mail with a
// 2 MB HTML body value, and 300 mailboxes. simdjson's DOM parse of the same
// bytes is the _Reference (the limit) and Boost.JSON's parse the _Peer.
//   bench_json --emails=500 --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <simdjson.h>
#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <vantle/jmap/email.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

// ---------------------------------------------------------------------------
// Heap accounting: current and peak bytes of live allocations.

namespace {
// Both counters are constant-initialized, so they are ready for allocations made by the
// constructors of other globals before main.
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

// Counts the block's usable size rather than the requested one, because counted_free gets just the
// pointer and must subtract the same figure. If malloc provides 40 usable bytes for a request of
// 30, both sides use 40. A request for 0 bytes becomes 1, since malloc(0) may return null and
// operator new may not.
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the size is added again to get the total
  // that includes this block.
  std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  // A failed exchange reloads peak, so the loop retries or finds that another thread went higher.
  // With now at 900 and peak at 800, a rival's store of 950 makes the exchange fail, and 900 > 950
  // then ends the loop.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  // The size has to be read before the block is freed.
  heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// These replace the global operators for the whole program, so the parsers under comparison are
// counted alike, and the counting is part of their timed allocations too. The standard library's
// default nothrow forms forward to these. Memory taken straight from malloc is not counted.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size passed in is ignored, because the counter works in usable sizes.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Peak heap growth, in MB, while `fn` runs once.
template <class Fn>
double peak_mb(Fn&& fn) {
  // The peak is lowered to the present level first, so memory that was live before the call, such
  // as the fixture text, drops out of the result. Allocations by other threads during the call
  // would be counted as well.
  std::size_t base = heap_now.load();
  heap_peak.store(base);
  fn();
  // MB is 10^6 bytes: a base of 10,000,000 and a peak of 14,500,000 give 4.5.
  return static_cast<double>(heap_peak.load() - base) / 1e6;
}

// ---------------------------------------------------------------------------
// Fixtures, generated from a fixed seed.

int email_count = 500;

// These are ordinary literals, so the compiler turns the escapes into the characters themselves.
// Entries are pasted into JSON strings without escaping, so a quote or backslash in one would
// break the fixtures; the same holds for words.
const char* const names[] = {
    "Zo\u00eb M\u00fcller",
    "J\u00f3zef \u0141ukasiewicz",
    "\u674e\u5c0f\u9f8d",
    "\u0395\u03bb\u03ad\u03bd\u03b7 \u03a0\u03b1\u03c0\u03b1\u03b4\u03bf\u03c0\u03bf\u03cd\u03bb\u03bf\u03c5",
    "\u0418\u0432\u0430\u043d \u041f\u0435\u0442\u0440\u043e\u0432",
    "Fran\u00e7ois Dupont",
    "S\u00f8ren Kierkeg\u00e5rd",
    "Ay\u015fe Y\u0131lmaz",
    "Bob Smith",
    "Alice Jones"};
const char* const words[] = {"quarterly", "report",    "meeting",      "r\u00e9sum\u00e9", "invoice",
                             "\u00fcber", "schedule",  "draft",        "budget",           "na\u00efve",
                             "plan",      "review",    "\u65e5\u672c", "update",           "notes",
                             "project",   "caf\u00e9", "launch",       "follow-up",        "agenda"};

// Builds JSON text by concatenation. The methods share one random sequence, so adding, removing or
// reordering a draw changes the text generated after it.
struct Gen {
  std::mt19937_64 rng{20261215};
  // Plain modulo is used instead of a standard distribution, whose results differ between library
  // implementations. n must not be 0.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  std::string hex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(digits[pick(16)]);
    return s;
  }
  std::string sentence(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[pick(std::size(words))];
    }
    return s;
  }
  std::string address() {
    const char* name = names[pick(std::size(names))];
    return std::string(R"({"name":")") + name + R"(","email":"user)" + std::to_string(pick(1000)) +
           R"(@example.test"})";
  }
  std::string addresses(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i) s += ',';
      s += address();
    }
    return s + "]";
  }
  std::string part(int id, const char* type, bool attachment) {
    std::string s = R"({"partId":")" + std::to_string(id) + R"(","blobId":"G)" + hex(40) + R"(","size":)" +
                    std::to_string(200 + pick(50000)) + R"(,"type":")" + type + R"(","charset":"utf-8")";
    if (attachment) s += R"(,"name":"r\u00e9sum\u00e9 )" + std::to_string(id) + R"(.pdf","disposition":"attachment")";
    return s + R"(,"cid":null})";
  }
  // html_body is inserted as it is and must already be escaped for a JSON string. The index i
  // affects only the day in receivedAt.
  std::string email(int i, const std::string& html_body = {}) {
    std::string id = "M" + hex(24);
    bool attach = pick(5) == 0;
    std::string s = "{";
    s += R"("id":")" + id + R"(","blobId":"G)" + hex(40) + R"(","threadId":"T)" + hex(16) + R"(",)";
    // A draw of 0 out of 4 adds the flag, so about one e-mail in four has it.
    s += R"("mailboxIds":{")" + hex(24) + R"(":true},"keywords":{"$seen":true)" +
         (pick(4) ? "" : R"(,"$flagged":true)") + "},";
    // The day runs from 10 to 27 and so keeps two digits: i = 20 gives 10 + 2 = 12.
    s += R"("size":)" + std::to_string(2000 + pick(200000)) + R"(,"receivedAt":"2026-12-)" +
         std::to_string(10 + i % 18) + R"(T03:01:15Z","sentAt":"2026-12-15T03:01:15+01:00",)";
    s += R"("messageId":[")" + hex(24) + R"(@example.test"],"inReplyTo":)" +
         (pick(2) ? std::string("null") : "[\"" + hex(24) + "@example.test\"]") + R"(,"references":null,)";
    // cc is null for about two e-mails in three; the addresses are drawn only in the remaining
    // case.
    s += R"("sender":null,"from":)" + addresses(1) + R"(,"to":)" + addresses(1 + static_cast<int>(pick(3))) +
         R"(,"cc":)" + (pick(3) ? std::string("null") : addresses(2)) + R"(,"bcc":null,"replyTo":null,)";
    s += R"("subject":"Re: )" + sentence(5) + R"(","preview":")" + sentence(28) + R"(",)";
    s += R"("hasAttachment":)" + std::string(attach ? "true" : "false") + ",";
    s += R"("textBody":[)" + part(1, "text/plain", false) + R"(],"htmlBody":[)" + part(2, "text/html", false) +
         R"(],"attachments":[)" + (attach ? part(3, "application/pdf", true) : "") + "],";
    s += R"("bodyValues":{)";
    // The key "2" must equal the partId given to the htmlBody part above. Without a body,
    // bodyValues is an empty object.
    if (!html_body.empty())
      s += R"("2":{"value":")" + html_body + R"(","isEncodingProblem":false,"isTruncated":false})";
    s += "}}";
    return s;
  }
  // The same html_body goes into each of the n e-mails, so the text grows by n times its length.
  std::string email_get(int n, const std::string& html_body = {}) {
    std::string s = R"({"methodResponses":[["Email/get",{"accountId":"alice@example.test","state":"10122","list":[)";
    for (int i = 0; i < n; ++i) {
      if (i) s += ',';
      s += email(i, html_body);
    }
    return s + R"(],"notFound":[]},"c1"]],"sessionState":"0"})";
  }
  // The raw literals hold \n and \" as JSON escapes, ready for insertion by email(). The length is
  // checked before a paragraph is added, so the result exceeds `bytes` by part of a paragraph and
  // the closing tags.
  std::string html(std::size_t bytes) {
    std::string s = R"(<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n)";
    while (s.size() < bytes) {
      s += R"(<p style=\"margin:0 0 8px 0\">)" + sentence(12) + R"( <a href=\"https://example.test/)" + hex(8) +
           R"(\">link</a></p>\n)";
    }
    return s + "</body></html>";
  }
  // Entries 0, 10, 20 and so on get a null parentId, which makes 30 of 300. The other parent ids
  // are fresh random hex, not taken from the ids in the list. The nested x-vendor member adds a
  // non-standard key.
  std::string mailboxes(int n) {
    std::string s = R"({"methodResponses":[["Mailbox/get",{"accountId":"alice@example.test","state":"9","list":[)";
    for (int i = 0; i < n; ++i) {
      s +=
          std::string(i ? "," : "") + R"({"id":")" + hex(24) + R"(","name":")" + sentence(2) + R"(","parentId":)" +
          (i % 10 ? "\"" + hex(24) + "\"" : std::string("null")) + R"(,"role":null,"sortOrder":)" + std::to_string(i) +
          R"(,"totalEmails":)" + std::to_string(pick(100000)) + R"(,"unreadEmails":)" + std::to_string(pick(500)) +
          R"(,"totalThreads":)" + std::to_string(pick(90000)) + R"(,"unreadThreads":)" + std::to_string(pick(400)) +
          R"(,"myRights":{"mayReadItems":true,"mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,"mayCreateChild":true,"mayRename":true,"mayDelete":true,"maySubmit":true},"isSubscribed":true,"x-vendor":{"a":[1,2,3]}})";
    }
    return s + R"(]},"c0"]],"sessionState":"0"})";
  }
};

struct Fixtures {
  std::string emails;
  std::string large;
  std::string mailboxes;
  Fixtures() {
    // One generator serves the three texts in this order, so a different email_count also changes
    // the contents of the other two.
    Gen g;
    emails = g.email_get(email_count);
    large = g.email_get(1, g.html(2 << 20));
    mailboxes = g.mailboxes(300);
  }
};

// Built on the first call, which must come after main has read --emails; a namespace-scope object
// would be built before main and use the default of 500.
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

const std::string& text_of(int which) {
  const Fixtures& f = fixtures();
  return which == 0 ? f.emails : which == 1 ? f.large : f.mailboxes;
}

// Moves the list out of the reply and leaves the tree without it, so call it once per tree. A
// method response is an array of name, arguments and call id, hence index 1. The lookups are
// dereferenced unchecked: pass a parsed reply from Gen.
vantle::json::Value list_of(vantle::json::Value& tree) {
  auto& call = (*tree.find("methodResponses")->if_array())[0];
  return std::move(*(*call.if_array())[1].find("list"));
}

// ---------------------------------------------------------------------------
// Text -> tree

void BM_Parse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = vantle::json::parse(text);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Measured on one extra parse after the timed loop, so resetting the peak does not disturb the
  // timing.
  state.counters["peak_heap_MB"] = peak_mb([&] { benchmark::DoNotOptimize(vantle::json::parse(text)); });
}

void BM_Parse_Reference(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  // simdjson reads past the end of its input and needs padding there; the copy is made once,
  // outside the timing.
  simdjson::padded_string padded(text);
  // Reused across iterations, so the timed parses work in buffers that are already allocated.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MB"] = peak_mb([&] {
    // A new parser, so that its buffers count towards the peak; the warmed one above would hide
    // them.
    simdjson::dom::parser fresh;
    simdjson::dom::element doc;
    benchmark::DoNotOptimize(fresh.parse(padded).get(doc));
  });
}

void BM_Parse_Peer(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) state.SkipWithError("boost.json failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MB"] = peak_mb([&] { benchmark::DoNotOptimize(boost::json::parse(text)); });
}

BENCHMARK(BM_Parse)->ArgName("fixture")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Parse_Reference)->ArgName("fixture")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Parse_Peer)->ArgName("fixture")->Arg(0)->Arg(1)->Arg(2);

// ---------------------------------------------------------------------------
// Tree -> records, and end to end

void BM_DecodeEmails(benchmark::State& state) {
  auto tree = *vantle::json::parse(fixtures().emails);
  vantle::json::Value list = list_of(tree);
  for (auto _ : state) {
    state.PauseTiming();
    // Decoding consumes its input, so an iteration needs its own copy, made while the clock is
    // stopped. The decoded records are destroyed at the end of the loop body with the clock
    // running, so their release is part of the time.
    vantle::json::Value copy = list;
    state.ResumeTiming();
    auto emails = vantle::json::deserialize_record_from_value<std::vector<vantle::jmap::JmapEmail>>(std::move(copy));
    if (!emails) state.SkipWithError(emails.error().display().c_str());
    benchmark::DoNotOptimize(emails);
  }
  // The rate multiplies by the iterations and divides by the time, and the inversion turns it into
  // time per e-mail; the 1e-9 makes that nanoseconds. For 500 e-mails in 1 ms an iteration, 500e-9
  // / 1e-3 = 5e-4, inverted 2000 ns.
  state.counters["ns_per_email"] = benchmark::Counter(
      static_cast<double>(email_count) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeEmails);

void BM_EndToEnd(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  // Shared by the timed loop and the heap measurement. The tree is still alive while the records
  // are built, so the peak covers both.
  auto run = [&] {
    auto tree = vantle::json::parse(text);
    auto emails = vantle::json::deserialize_record_from_value<std::vector<vantle::jmap::JmapEmail>>(list_of(*tree));
    if (!emails) state.SkipWithError(emails.error().display().c_str());
    benchmark::DoNotOptimize(emails);
  };
  for (auto _ : state) run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MB"] = peak_mb(run);
}
// Fixture 2 is left out because its list holds mailboxes, not e-mails.
BENCHMARK(BM_EndToEnd)->ArgName("fixture")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The option is taken out before the library sees the arguments; the program name in argv[0]
    // stays first. Text that is not a number gives 0, which means an empty e-mail list.
    if (std::strncmp(argv[i], "--emails=", 9) == 0) {
      email_count = std::atoi(argv[i] + 9);
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // This first use of fixtures() generates the texts here, before a benchmark runs.
  std::printf("fixtures: %zu bytes (%d e-mails), %zu bytes (large body), %zu bytes (300 mailboxes)\n",
              fixtures().emails.size(), email_count, fixtures().large.size(), fixtures().mailboxes.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
