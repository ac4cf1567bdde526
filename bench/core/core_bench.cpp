// The core's reads on the store read benchmark's account (200,000 threads
// by default): the inbox's first thread page, the 5,000-e-mail thread, and
// a search for a rare word, each through Core and beside the same Store call
// made directly (_Reference), awaited the same way. The difference is what
// the core adds: its argument copies, the clamp, the parse, the error
// wrapping and one more coroutine frame.
//   bench_core [--core_bench_profile=DIR] [--core_bench_threads=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/core/core.hpp>
#include <vantle/core/search_parser.hpp>
#include <vantle/platform/keychain.hpp>

#include "generator.hpp"
#include "support/must.hpp"

namespace {

namespace asio = boost::asio;
using namespace vantle;

asio::io_context io;
std::shared_ptr<core::Core> the_core;

// Runs `a` on the context to its end.
template <class T>
T run(asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  auto guard = asio::make_work_guard(io);
  while (!out) io.run_one();
  return std::move(*out);
}

using vantle::bench::must;

constexpr std::uint32_t kPage = 50;

void BM_CoreThreadPage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = must(
        run(the_core->query_threads(core::ThreadQuery{bench::account_id, bench::inbox, std::nullopt, kPage})));
    benchmark::DoNotOptimize(page);
  }
}

void BM_CoreThreadPage_Reference(benchmark::State& state) {
  const store::Store& s = the_core->store();
  for (auto _ : state) {
    auto page = must(run(s.query_threads(bench::account_id, bench::inbox, std::nullopt, kPage)));
    benchmark::DoNotOptimize(page);
  }
}

void BM_CoreThread(benchmark::State& state) {
  for (auto _ : state) {
    auto thread = must(run(the_core->get_thread(bench::account_id, bench::huge_thread_id)));
    benchmark::DoNotOptimize(thread);
  }
}

void BM_CoreThread_Reference(benchmark::State& state) {
  const store::Store& s = the_core->store();
  for (auto _ : state) {
    auto thread = must(run(s.get_thread(bench::account_id, bench::huge_thread_id)));
    benchmark::DoNotOptimize(thread);
  }
}

void BM_CoreSearch(benchmark::State& state) {
  for (auto _ : state) {
    auto page = must(run(the_core->search(bench::rare_word, std::string(bench::account_id), std::nullopt, kPage)));
    benchmark::DoNotOptimize(page);
  }
}

void BM_CoreSearch_Reference(benchmark::State& state) {
  const store::Store& s = the_core->store();
  const store::ParsedQuery query = core::parse_search_query(bench::rare_word);
  for (auto _ : state) {
    auto page = must(run(s.search(query, std::string_view(bench::account_id), std::nullopt, kPage)));
    benchmark::DoNotOptimize(page);
  }
}

BENCHMARK(BM_CoreThreadPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreThreadPage_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreThread_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreSearch_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::AccountShape shape;
  std::filesystem::path profile = VANTLE_CORE_BENCH_PROFILE;
  std::vector<char*> args = bench::take_account_options(argc, argv, "core_bench", profile, shape);
  if (shape.threads < 20000) {
    std::fprintf(stderr, "the account needs at least 20000 threads\n");
    return 2;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::filesystem::create_directories(profile);
  bench::ensure_account(profile / "vantle.db", shape);
  the_core = must(core::Core::open(io.get_executor(), profile, std::make_shared<platform::MemoryKeychain>()));
  std::printf("account: %u threads, %u e-mails in %s\n", shape.threads, shape.emails, profile.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_core.reset();
  io.restart();
  io.poll();
  return 0;
}
