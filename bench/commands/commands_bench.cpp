// The commands on the store read benchmark's account (200,000 threads by
// default): the inbox's first thread page, the 5,000-e-mail thread and a
// search for a rare word, each through the command table (the payload
// parsed, the arguments read, the core called, the result written as the
// interface's JSON) beside the same Core call alone (_Reference), awaited
// the same way. The difference is what the command frame adds.
//   bench_commands [--commands_bench_profile=DIR] [--commands_bench_threads=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/core/core.hpp>
#include <vantle/platform/keychain.hpp>

#include <vantle/json/record.hpp>

#include "commands/command_table.hpp"
#include "generator.hpp"
#include "support/must.hpp"

namespace {

namespace asio = boost::asio;
using namespace vantle;

// Times three commands sent through desktop::dispatch against direct calls on the same Core. main
// prepares the account and opens Core on this context before the benchmarks start, since they all
// use the global app. Each call is a coroutine that run() drives to its end on the calling thread,
// with must() around the result. Nothing here runs the context on another thread, so work posted
// to it waits for the next run() or for the poll at the end of main.
asio::io_context io;
// Declared after io, so it is destroyed before the context that Core was opened on.
desktop::AppState app;

template <class T>
T run(asio::awaitable<T> a) {
  std::optional<T> out;
  // The handler writes to a local by reference, which holds because run() does not return normally
  // before it is filled. An exception from the coroutine is thrown again here and leaves through
  // run_one().
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // The context stops when the previous call's guard goes and no work is left. Without a restart,
  // run_one() would return at once and the loop below would spin.
  io.restart();
  // Makes run_one() block while the result is pending and io has nothing queued.
  auto guard = asio::make_work_guard(io);
  while (!out) io.run_one();
  return std::move(*out);
}

using vantle::bench::must;

constexpr std::uint32_t kPage = 50;

// The payload is taken by value and moved on, so each iteration also times one copy of the string.
std::string command(std::string name, std::string payload) {
  return must(run(desktop::dispatch(std::move(name), desktop::CommandArgs(std::move(payload)), app)));
}

void BM_CommandThreadPage(benchmark::State& state) {
  // Doubled braces are literal ones in fmt, so the text ends in "limit":50}}. It is built outside
  // the loop and not timed.
  const std::string payload = fmt::format(R"({{"q":{{"accountId":"{}","mailboxId":"{}","limit":{}}}}})",
                                          bench::account_id, bench::inbox, kPage);
  for (auto _ : state) benchmark::DoNotOptimize(command("query_threads", payload));
}

void BM_CommandThreadPage_Reference(benchmark::State& state) {
  for (auto _ : state) {
    // Account, mailbox and limit must match the payload above, or the pair can no longer be
    // compared.
    auto page = must(
        run(app.core->query_threads(core::ThreadQuery{bench::account_id, bench::inbox, std::nullopt, kPage})));
    benchmark::DoNotOptimize(page);
  }
}

void BM_CommandThread(benchmark::State& state) {
  const std::string payload = fmt::format(R"({{"accountId":"{}","threadId":"{}"}})", bench::account_id,
                                          bench::huge_thread_id);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = command("get_thread", payload);
    // Overwritten on each pass, so the counter shows the size of the last reply, not a sum.
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_CommandThread_Reference(benchmark::State& state) {
  for (auto _ : state) {
    auto thread = must(run(app.core->get_thread(bench::account_id, bench::huge_thread_id)));
    benchmark::DoNotOptimize(thread);
  }
}

// The record writer alone on the 5,000-e-mail thread: the part of the
// command that the core call does not have.
void BM_ThreadRecordWriter(benchmark::State& state) {
  // Fetched once before the loop, which keeps the core call out of the timing.
  const auto thread = must(run(app.core->get_thread(bench::account_id, bench::huge_thread_id)));
  for (auto _ : state) {
    auto text = json::serialize_record_to_text(thread);
    benchmark::DoNotOptimize(text);
  }
}

void BM_CommandSearch(benchmark::State& state) {
  const std::string payload = fmt::format(R"({{"q":{{"query":"{}","accountId":"{}","limit":{}}}}})", bench::rare_word,
                                          bench::account_id, kPage);
  for (auto _ : state) benchmark::DoNotOptimize(command("search", payload));
}

void BM_CommandSearch_Reference(benchmark::State& state) {
  for (auto _ : state) {
    auto page = must(run(app.core->search(bench::rare_word, std::string(bench::account_id), std::nullopt, kPage)));
    benchmark::DoNotOptimize(page);
  }
}

BENCHMARK(BM_CommandThreadPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandThreadPage_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandThread_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadRecordWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandSearch_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::AccountShape shape;
  std::filesystem::path profile = VANTLE_COMMANDS_BENCH_PROFILE;
  std::vector<char*> args = bench::take_account_options(argc, argv, "commands_bench", profile, shape);
  // Checked before the folder is created and the account ensured.
  if (shape.threads < 20000) {
    std::fprintf(stderr, "the account needs at least 20000 threads\n");
    return 2;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::filesystem::create_directories(profile);
  // Must come before Core::open, which works on the same profile folder.
  bench::ensure_account(profile / "vantle.db", shape);
  app.core = must(core::Core::open(io.get_executor(), profile, std::make_shared<platform::MemoryKeychain>()));
  std::printf("account: %u threads, %u e-mails in %s\n", shape.threads, shape.emails, profile.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Lets go of Core while io still exists; the poll then runs handlers that are ready, without
  // waiting for more.
  app = {};
  io.restart();
  io.poll();
  return 0;
}
