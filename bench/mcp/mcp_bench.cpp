// tools/call of a cheap read tool over loopback HTTP, from 1 and 16 kept-open
// connections: requests per second and the 99th percentile latency. The
// reference is a server with the same reading, limits and connection
// handling that answers a fixed reply without dispatch: the very bytes the
// real call answers, so the ratio is what the JSON-RPC engine, the scope
// gate and the tool table add per call, not what the payload costs.
//
// Then the real tools over the core on the store read benchmark's account
// (200,000 threads by default): list_threads (a 25-thread page of the
// inbox), get_thread (the first thread of that page) and search (a rare
// word), each through tools/call from one kept-open loopback connection and
// beside the same core call awaited from the benchmark's thread on the same
// runtime (_Reference). The difference is the agent server's whole cost:
// HTTP, the engine, argument reading and the result's JSON, twice.
//
// Two more split that cost without a reference of their own: the engine
// answering the cheap call in this thread without HTTP (BM_ToolCallEngine),
// and get_thread's route awaited as the core is, without HTTP or the engine
// (BM_McpGetThreadRoute).
//
// Where get_thread's time beyond the core call goes (perf on a Release run
// filtered to it): the engine's own work (the request's parse and
// duplicate-key check, the arguments, the result written once and indented
// into the reply) is a few microseconds; the rest is the HTTP round trip,
// mostly the kernel waking threads. Each completion the server hands to the
// scheduler may wake the runtime's other thread, so the connection writes
// its reply at once and keeps one time-out timer across requests
// (components/vantle-mcp/src/http_io.hpp): per call that took the
// timerfd_settime calls from 2 to none, the epoll_ctl calls (the reactor's
// wake-up) from 1.9 to 0.2 and the epoll_wait calls from 3.2 to 1.2.
//
// From 16 connections the runtime's two threads are close to busy (perf
// stat and perf record on them, apart), so that pair measures what a call
// costs them: the real server about 6 us more in user space than the
// reference, the engine's own work about 4 us of it, with the same system
// calls (strace: one receive and one send a call, no timer and hardly a
// futex). The cheap tool runs inline on the connection's strand; nothing
// is posted to another executor. About half of the real server's time is
// the send, which wakes the client.
//
// Those microseconds were measured before the engine's work was cut by a
// fifth; counted in instructions since (--mcp_bench_count, at the end of
// this file), a call's server side on the runtime's threads is, for the
// cheap call, 54,000 against the reference's 22,000 (63,000 before), the
// engine answering it in this thread 35,000 (44,800), the request's parse
// about 8,700 of it; for get_thread 75,000 (90,600) against 9,300 for its
// core call on the runtime (the store's own threads read for both); for
// list_threads 261,000 (403,000), most of it the page's text written and
// indented.
//
// The machine is shared, so one measurement says little: each benchmark is
// measured in nine repetitions, the repetitions of all of them interleaved
// at random (unless the command line says otherwise) so that a change of
// the load falls on both sides of a pair, and the median, spread and
// coefficient of variation of the repetitions are reported. Each call is
// timed on its own too (p50_us, p99_us). Each pair is also measured in
// turns (_InTurns): one call and one reference call per iteration, so that
// both meet the same load within microseconds; on a loaded machine these
// are the ratios to go by. From 16 connections the threads take their
// turns together, all on one side and then all on the other: until they
// did, each thread's call waited behind the other threads' calls of both
// sides on the runtime's two threads, and the cheap call in turns came out
// near 1.0x while apart it was 1.2-1.5x. The run ends with the ratios of each pair's
// medians, of the mean call and of the typical one. Run it on the cores
// left to measurements:
//   taskset -c 2-7 bench_mcp [--mcp_bench_profile=DIR] [--mcp_bench_threads=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/engine.hpp>
#include <vantle/mcp/params.hpp>
#include <vantle/mcp/server.hpp>
#include <vantle/mcp/tools/agent.hpp>
#include <vantle/platform/keychain.hpp>

#include "generator.hpp"
#include "http_io.hpp"
#include "support/must.hpp"

// The counts of --mcp_bench_count, when callgrind's header is at hand.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VANTLE_COUNT_BEGIN() CALLGRIND_ZERO_STATS
#define VANTLE_COUNT_END(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define VANTLE_COUNT_BEGIN() (void)0
#define VANTLE_COUNT_END(name) (void)(name)
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace vantle::mcp;
namespace json = vantle::json;

const std::string kToken = std::string(32, 'b') + std::string(32, '2');
const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_threads","arguments":{"account_id":"A1","mailbox_id":"inbox","limit":25}}})";

// Each call's own time: a typical call (the median) says more than the
// mean on a shared machine, where a call now and then waits milliseconds
// for a core. Reported as p50_us and p99_us (averaged over the threads).
class Latencies {
 public:
  Latencies() { times_.reserve(1 << 16); }
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    times_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
  }
  void report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    state.counters["p50_us"] = benchmark::Counter(times_[times_.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(times_[times_.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }

 private:
  std::vector<double> times_;
  std::chrono::steady_clock::time_point t0_;
};

// Whether a reply is a JSON-RPC error or a tool result flagged isError.
// The server writes the error member first and isError last, so the ends
// tell, without a search through a reply of 30 KB on every call (which
// cost the client more than some of the server's steps).
bool failed_reply(std::string_view body) {
  return body.starts_with(R"({"error")") || body.ends_with(R"("isError":true}})");
}

std::shared_ptr<const AgentServer> cheap_agent(const Grant&) {
  // One read tool over a fixed page, as a cached list read answers; built
  // once and shared, as the real factory shares one table per scope setting.
  static const std::shared_ptr<const AgentServer> agent = [] {
    json::Array items;
    for (int i = 0; i < 3; ++i) {
      items.push_back(json::Object::from_members(
          {{"threadId", json::Value("T" + std::to_string(i))}, {"subject", "Weekly report"}, {"unreadCount", 1}}));
    }
    json::Value page(json::Object::from_members({{"items", std::move(items)}, {"nextCursor", nullptr}}));
    std::vector<ToolDef> tools;
    tools.push_back(ToolDef{"list_threads", ToolFamily::read, "List threads.", input_schema<ListThreadsParams>(),
                            json::Object::from_members({{"readOnlyHint", true}}),
                            route<ListThreadsParams>([page](ListThreadsParams) -> asio::awaitable<ToolOutcome> {
                              co_return tool_result(page);
                            })});
    return std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  }();
  return agent;
}

// What the real server answers kCall with, byte for byte.
const std::string& real_reply() {
  static const std::string body = [] {
    Engine engine(EngineSettings{kToken, true, McpConfig::defaults().scopes, cheap_agent});
    HttpReply r = engine.handle_now(HttpRequest{"POST",
                                                "/mcp",
                                                {{"Host", "127.0.0.1"},
                                                 {"Authorization", "Bearer " + kToken},
                                                 {"Content-Type", "application/json"},
                                                 {"Accept", "application/json, text/event-stream"}},
                                                kCall});
    if (r.status != 200 || failed_reply(r.body)) std::abort();
    return r.body;
  }();
  return body;
}

class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Runtime& runtime() {
  static Runtime* rt = new Runtime;  // lives until exit, like the servers on it
  return *rt;
}

std::uint16_t mcp_port() {
  static std::uint16_t port = [] {
    McpConfig config = McpConfig::defaults();
    config.port = 0;
    config.token = kToken;
    auto s = ServerHandle::start(runtime().ex(), config, cheap_agent, std::nullopt, ServerOptions{});
    if (!s) std::abort();
    return (*s).release()->port();
  }();
  return port;
}

// The reference server: the server's own reading and writing with the same
// limits and time-outs, one strand per connection, a fixed JSON reply.
asio::awaitable<void> fixed_session(tcp::socket socket, std::string reply_body) {
  vantle::mcp::detail::prepare_socket(socket);
  vantle::mcp::detail::Deadline deadline(socket);
  beast::flat_buffer buffer;
  const ServerOptions options;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(max_body_bytes);
    auto ec = co_await vantle::mcp::detail::read_request(socket, deadline, buffer, parser, first, options.head_timeout,
                                                         options.read_timeout);
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    res.result(200);
    res.insert("content-type", "application/json");
    res.body() = reply_body;
    res.keep_alive(parser.get().keep_alive());
    res.prepare_payload();
    if (!co_await vantle::mcp::detail::write_response(socket, deadline, res, options.read_timeout)) break;
  }
}

asio::awaitable<void> fixed_accept(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor ex) {
  const std::string body = real_reply();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto sex = socket.get_executor();
    asio::co_spawn(sex, fixed_session(std::move(socket), body), asio::detached);
  }
}

std::uint16_t reference_port() {
  static std::uint16_t port = [] {
    auto ex = runtime().ex();
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex),
                                                    tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::uint16_t p = acceptor->local_endpoint().port();
    asio::co_spawn(acceptor->get_executor(), fixed_accept(acceptor, ex), asio::detached);
    return p;
  }();
  return port;
}

// One kept-open connection to an agent server, posting one request body.
class Client {
 public:
  Client(std::uint16_t port, const std::string& call) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    req_ = bhttp::request<bhttp::string_body>(bhttp::verb::post, "/mcp", 11);
    req_.set(bhttp::field::host, "127.0.0.1");
    req_.set(bhttp::field::authorization, "Bearer " + kToken);
    req_.set(bhttp::field::content_type, "application/json");
    req_.set(bhttp::field::accept, "application/json, text/event-stream");
    req_.body() = call;
    req_.prepare_payload();
    // Beast reads as much as the buffer has room for, at least 512 bytes:
    // an empty buffer read a 30 KB reply in sixty reads, which cost the
    // client more than the server spent on the call. An agent's client
    // reads in blocks of 64 KB, and so does this one.
    buffer_.reserve(64 * 1024);
  }

  // One call; false (with the reason set on `state`) when it failed.
  bool call(benchmark::State& state) {
    std::string fault;
    if (call(fault)) return true;
    state.SkipWithError(fault.c_str());
    return false;
  }
  // The same with the reason in `fault`.
  bool call(std::string& fault) {
    bhttp::write(stream_, req_);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    if (res.result_int() != 200 || failed_reply(res.body())) {
      fault = "request failed: " + res.body().substr(0, 200);
      return false;
    }
    reply_size_ = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
    return true;
  }
  std::size_t reply_size() const { return reply_size_; }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  bhttp::request<bhttp::string_body> req_;
  beast::flat_buffer buffer_;
  std::size_t reply_size_ = 0;
};

void run_calls(benchmark::State& state, std::uint16_t port, const std::string& call = kCall) {
  Client client(port, call);
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    bool ok = client.call(state);
    latencies.stop();
    if (!ok) break;
  }
  latencies.report(state);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(client.reply_size()),
                                                     benchmark::Counter::kAvgThreads);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// A call and its reference taken in turns, one of each per iteration (in
// alternating order), so that both meet the same load of the machine
// within microseconds rather than within seconds; reports each side's
// typical call and the ratios of the typical and of the mean calls. The
// figure to trust on a shared machine.
//
// From several threads the threads take their turns together, in rounds
// (all of them one side, then all the other): both servers run on the
// runtime's two threads, and with the threads' calls of both sides in
// flight at once each call waited behind the other side's calls as much
// as behind its own, which gave a ratio near 1 whatever either side cost.
// In a round, as apart, the calls in flight are all of one side.
template <class Real, class Reference>
void run_in_turns(benchmark::State& state, Real real, Reference reference) {
  // One per run of several threads, made by its first thread before the
  // loop (whose start the threads pass together).
  static std::unique_ptr<std::barrier<>> rounds;
  if (state.thread_index() == 0)
    rounds = state.threads() > 1 ? std::make_unique<std::barrier<>>(state.threads()) : nullptr;
  std::vector<double> a, b;
  a.reserve(1 << 16);
  b.reserve(1 << 16);
  auto timed = [](auto& f, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = f();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  auto side = [&](bool real_side) { return real_side ? timed(real, a) : timed(reference, b); };
  auto together = [&] {
    if (rounds) rounds->arrive_and_wait();
  };
  bool real_first = true;
  bool failed = false;
  for (auto _ : state) {
    if ((failed = !side(real_first))) break;
    together();
    if ((failed = !side(!real_first))) break;
    together();
    real_first = !real_first;
  }
  if (failed && rounds) rounds->arrive_and_drop();  // the others go on without this thread
  if (a.empty() || b.empty()) return;
  double sum_a = std::accumulate(a.begin(), a.end(), 0.0);
  double sum_b = std::accumulate(b.begin(), b.end(), 0.0);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  double a50 = a[a.size() / 2];
  double b50 = b[b.size() / 2];
  using C = benchmark::Counter;
  state.counters["p50_us"] = C(a50, C::kAvgThreads);
  state.counters["ref_p50_us"] = C(b50, C::kAvgThreads);
  state.counters["ratio_p50"] = C(a50 / b50, C::kAvgThreads);
  state.counters["ratio_mean"] = C(sum_a / sum_b, C::kAvgThreads);
}

void BM_ToolCall(benchmark::State& state) { run_calls(state, mcp_port()); }
void BM_ToolCall_Reference(benchmark::State& state) { run_calls(state, reference_port()); }
void BM_ToolCall_InTurns(benchmark::State& state) {
  Client real(mcp_port(), kCall);
  Client reference(reference_port(), kCall);
  run_in_turns(
      state, [&] { return real.call(state); }, [&] { return reference.call(state); });
}

// The engine of the cheap call, and the call as the server hands it over.
Engine cheap_engine() { return Engine(EngineSettings{kToken, true, McpConfig::defaults().scopes, cheap_agent}); }
HttpRequest cheap_request() {
  return HttpRequest{"POST",
                     "/mcp",
                     {{"Host", "127.0.0.1"},
                      {"Authorization", "Bearer " + kToken},
                      {"Content-Type", "application/json"},
                      {"Accept", "application/json, text/event-stream"}},
                     kCall};
}

// The engine alone, in this thread, without HTTP: what a call costs the
// server's processor beyond what the reference's reading and writing cost.
void BM_ToolCallEngine(benchmark::State& state) {
  Engine engine = cheap_engine();
  const HttpRequest request = cheap_request();
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, engine.handle(request),
                   [](std::exception_ptr, HttpReply r) { benchmark::DoNotOptimize(r.body.data()); });
    io.restart();
    io.run();
  }
}

// Every benchmark of the file: nine repetitions of at least half a second,
// reported as their aggregates (mean, median, spread and the coefficient
// of variation).
constexpr int kRepetitions = 9;
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
  return b->Repetitions(kRepetitions)->MinTime(0.5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ToolCallEngine)->Apply([](auto* b) { repeated(b); });

BENCHMARK(BM_ToolCall)->Threads(1)->Threads(16)->UseRealTime()->Apply([](auto* b) { repeated(b); });
BENCHMARK(BM_ToolCall_Reference)->Threads(1)->Threads(16)->UseRealTime()->Apply([](auto* b) { repeated(b); });
BENCHMARK(BM_ToolCall_InTurns)->Threads(1)->Threads(16)->UseRealTime()->Apply([](auto* b) { repeated(b); });

// --- The tools over the core -------------------------------------------------

constexpr std::uint32_t kPage = 25;
std::shared_ptr<vantle::core::Core> the_core;
std::string first_thread;  // of the inbox's first page

using vantle::bench::must;

// The core call awaited as a tool route awaits it: on the runtime, from
// another thread.
template <class T>
T on_runtime(asio::awaitable<T> a) {
  return asio::co_spawn(runtime().ex(), std::move(a), asio::use_future).get();
}

std::uint16_t tools_port() {
  static std::uint16_t port = [] {
    McpConfig config = McpConfig::defaults();
    config.port = 0;
    config.token = kToken;
    auto s = ServerHandle::start(runtime().ex(), config, tools::agent_factory(the_core), std::nullopt, ServerOptions{});
    if (!s) std::abort();
    return (*s).release()->port();
  }();
  return port;
}

std::string tool_call(std::string_view name, const json::Value& arguments) {
  json::Value call = json::Object::from_members(
      {{"id", 7},
       {"jsonrpc", "2.0"},
       {"method", "tools/call"},
       {"params", json::Object::from_members({{"arguments", arguments}, {"name", json::Value(std::string(name))}})}});
  return *json::write(call);
}

vantle::core::ThreadQuery inbox_page() {
  return vantle::core::ThreadQuery{vantle::bench::account_id, vantle::bench::inbox, std::nullopt, kPage};
}

std::string list_threads_call() {
  return tool_call("list_threads", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                               {"limit", kPage},
                                                               {"mailbox_id", vantle::bench::inbox}}));
}
std::string get_thread_call() {
  return tool_call("get_thread", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                             {"thread_id", json::Value(first_thread)}}));
}
std::string search_call() {
  return tool_call("search", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                         {"limit", kPage},
                                                         {"query", vantle::bench::rare_word}}));
}

auto list_threads_core() { return the_core->query_threads(inbox_page()); }
auto get_thread_core() { return the_core->get_thread(vantle::bench::account_id, first_thread); }
auto search_core() {
  return the_core->search(vantle::bench::rare_word, std::string(vantle::bench::account_id), std::nullopt, kPage);
}

// The tool through the agent server in turns with its core call.
template <class CoreCall>
void tool_in_turns(benchmark::State& state, const std::string& call, CoreCall core_call) {
  Client client(tools_port(), call);
  run_in_turns(
      state, [&] { return client.call(state); },
      [&] {
        benchmark::DoNotOptimize(must(on_runtime(core_call())));
        return true;
      });
}

void BM_McpListThreads(benchmark::State& state) { run_calls(state, tools_port(), list_threads_call()); }
// The core call of a _Reference, timed call by call as run_calls times its.
template <class Call>
void run_core_calls(benchmark::State& state, Call call) {
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    benchmark::DoNotOptimize(must(on_runtime(call())));
    latencies.stop();
  }
  latencies.report(state);
}

void BM_McpListThreads_Reference(benchmark::State& state) { run_core_calls(state, list_threads_core); }
void BM_McpListThreads_InTurns(benchmark::State& state) {
  tool_in_turns(state, list_threads_call(), list_threads_core);
}

void BM_McpGetThread(benchmark::State& state) { run_calls(state, tools_port(), get_thread_call()); }
void BM_McpGetThread_Reference(benchmark::State& state) { run_core_calls(state, get_thread_core); }
void BM_McpGetThread_InTurns(benchmark::State& state) { tool_in_turns(state, get_thread_call(), get_thread_core); }

// The tool's route alone, awaited as the reference awaits the core: the
// core call and the result's text, without HTTP or the engine.
void BM_McpGetThreadRoute(benchmark::State& state) {
  auto agent = tools::agent_factory(the_core)(Grant{McpConfig::defaults().scopes, true});
  const ToolDef* tool = agent->tool("get_thread");
  json::Object arguments = json::Object::from_members(
      {{"account_id", vantle::bench::account_id}, {"thread_id", json::Value(first_thread)}});
  for (auto _ : state) {
    auto r = on_runtime(tool->handler(arguments));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r->json.data());
  }
}

void BM_McpSearch(benchmark::State& state) { run_calls(state, tools_port(), search_call()); }
void BM_McpSearch_Reference(benchmark::State& state) { run_core_calls(state, search_core); }
void BM_McpSearch_InTurns(benchmark::State& state) { tool_in_turns(state, search_call(), search_core); }

#define VANTLE_MCP_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply([](auto* b) { repeated(b); })
VANTLE_MCP_BENCH(BM_McpListThreads);
VANTLE_MCP_BENCH(BM_McpListThreads_Reference);
VANTLE_MCP_BENCH(BM_McpListThreads_InTurns);
VANTLE_MCP_BENCH(BM_McpGetThread);
VANTLE_MCP_BENCH(BM_McpGetThread_Reference);
VANTLE_MCP_BENCH(BM_McpGetThread_InTurns);
VANTLE_MCP_BENCH(BM_McpGetThreadRoute);
VANTLE_MCP_BENCH(BM_McpSearch);
VANTLE_MCP_BENCH(BM_McpSearch_Reference);
VANTLE_MCP_BENCH(BM_McpSearch_InTurns);
#undef VANTLE_MCP_BENCH

// --- Instructions per call --------------------------------------------------
//
// --mcp_bench_count=N counts instead of timing: each path runs N times to
// warm up and N times more in a callgrind dump of its own, named after the
// path, when the run is under
//   valgrind --tool=callgrind --separate-threads=yes bench_mcp --mcp_bench_count=300
// Each dump has a file for the main thread (the engine's calls; the client
// of an HTTP call, or only its wait for an awaited call) and one for each of
// the runtime's two threads (the server side of an HTTP call, a route or a
// core call but for the store's reads, which the store's own threads do
// and are the same in a call and its reference). A counted run prints each
// dump's name and its number of calls; callgrind_annotate tells the rest.
// Callgrind zeroes and dumps the counts of the thread that asks: `fn` runs
// on this thread and once on each of the runtime's two, where each waits
// for the other at a barrier so that neither takes both turns.
template <class Fn>
void on_every_thread(Fn fn) {
  fn();
  std::barrier<> both(2);
  std::promise<void> done[2];
  for (auto& d : done) {
    asio::post(runtime().ex(), [&] {
      fn();
      both.arrive_and_wait();
      d.set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
}

template <class Call>
bool count_calls(const char* name, int n, Call call) {
  for (int i = 0; i < n; ++i)
    if (!call()) return false;
  on_every_thread([] { VANTLE_COUNT_BEGIN(); });
  for (int i = 0; i < n; ++i) call();
  on_every_thread([name] { VANTLE_COUNT_END(name); });
  std::printf("%s: %d calls\n", name, n);
  return true;
}

int count_paths(int n) {
  std::string fault;
  auto over_http = [&](std::uint16_t port, const std::string& body) {
    auto client = std::make_shared<Client>(port, body);
    return [client, &fault] { return client->call(fault); };
  };
  auto awaited = [](auto core_call) {
    return [core_call] {
      benchmark::DoNotOptimize(must(on_runtime(core_call())));
      return true;
    };
  };
  Engine engine = cheap_engine();
  const HttpRequest request = cheap_request();
  asio::io_context io;
  auto engine_call = [&] {
    bool ok = false;
    asio::co_spawn(io, engine.handle(request), [&](std::exception_ptr, HttpReply r) { ok = r.status == 200; });
    io.restart();
    io.run();
    return ok;
  };
  auto agent = tools::agent_factory(the_core)(Grant{McpConfig::defaults().scopes, true});
  const ToolDef* get_thread = agent->tool("get_thread");
  const json::Object arguments = json::Object::from_members(
      {{"account_id", vantle::bench::account_id}, {"thread_id", json::Value(first_thread)}});
  auto route_call = [&] {
    auto r = on_runtime(get_thread->handler(arguments));
    if (!r) fault = r.error().message;
    return r.has_value();
  };
  bool ok = count_calls("engine", n, engine_call) && count_calls("tool_call_http", n, over_http(mcp_port(), kCall)) &&
            count_calls("tool_call_http_reference", n, over_http(reference_port(), kCall)) &&
            count_calls("get_thread_route", n, route_call) &&
            count_calls("get_thread_http", n, over_http(tools_port(), get_thread_call())) &&
            count_calls("get_thread_core", n, awaited(get_thread_core)) &&
            count_calls("list_threads_http", n, over_http(tools_port(), list_threads_call())) &&
            count_calls("list_threads_core", n, awaited(list_threads_core));
  if (!ok) std::fprintf(stderr, "%s\n", fault.c_str());
  return ok ? 0 : 1;
}

// The console report, and at its end the ratio of the medians of each
// benchmark and its _Reference, as the goals are stated.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // In colour on a terminal only: a reporter of our own does not get the
  // --benchmark_color setting.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.error_occurred) continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.threads.empty()) key += "/" + r.run_name.threads;
      auto counter = [&](const char* name) {
        auto c = r.counters.find(name);
        return c == r.counters.end() ? 0.0 : c->second.value;
      };
      medians_[key] = Median{r.GetAdjustedRealTime(), benchmark::GetTimeUnitString(r.time_unit),
                             counter("p50_us"),       counter("ref_p50_us"),
                             counter("ratio_p50"),    counter("ratio_mean")};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // The pairs and their goals (none for search).
    struct Goal {
      const char* what;
      const char* key;
      double goal;
    };
    static constexpr Goal goals[] = {{"list_threads", "BM_McpListThreads", 2.0},
                                     {"get_thread", "BM_McpGetThread", 2.0},
                                     {"search", "BM_McpSearch", 0},
                                     {"tools/call, 1 connection", "BM_ToolCall/threads:1", 1.3},
                                     {"tools/call, 16 connections", "BM_ToolCall/threads:16", 1.3}};
    std::printf("\nmedians of the repetitions, side by side: the mean call and the typical (p50) call\n");
    for (const Goal& g : goals) pair(g.what, g.key, g.goal);
    std::printf("\nmedians of the repetitions of the calls taken in turns with their references:\n");
    for (const Goal& g : goals) in_turns(g.what, with_suffix(g.key, "_InTurns"), g.goal);
  }

 private:
  struct Median {
    double time = 0;  // per call, the mean over a repetition
    const char* unit = "";
    double p50_us = 0;  // the typical call of a repetition
    // Of the calls taken in turns: the reference's typical call, and the
    // ratios of the typical and of the mean calls.
    double ref_p50_us = 0;
    double ratio_p50 = 0;
    double ratio_mean = 0;
  };

  void in_turns(const char* what, const std::string& key, double goal) {
    auto a = medians_.find(key);
    if (a == medians_.end() || a->second.ratio_p50 <= 0) return;
    const Median& x = a->second;
    std::printf("  %-27s p50 %8.1f us vs %8.1f us = %.2fx   mean %.2fx", what, x.p50_us, x.ref_p50_us, x.ratio_p50,
                x.ratio_mean);
    if (goal > 0) std::printf("   (goal <= %.1fx)", goal);
    std::printf("\n");
  }

  // "BM_X/threads:1" with `suffix` after "BM_X".
  static std::string with_suffix(const std::string& key, std::string_view suffix) {
    auto slash = std::min(key.find('/'), key.size());
    return key.substr(0, slash) + std::string(suffix) + key.substr(slash);
  }

  void pair(const char* what, const std::string& key, double goal) {
    std::string ref = with_suffix(key, "_Reference");
    auto a = medians_.find(key);
    auto b = medians_.find(ref);
    if (a == medians_.end() || b == medians_.end() || b->second.time <= 0) return;
    const Median& x = a->second;
    const Median& y = b->second;
    std::printf("  %-27s mean %9.1f %s vs %9.1f %s = %.2fx", what, x.time, x.unit, y.time, y.unit, x.time / y.time);
    if (y.p50_us > 0) std::printf("   p50 %8.1f us vs %8.1f us = %.2fx", x.p50_us, y.p50_us, x.p50_us / y.p50_us);
    if (goal > 0) std::printf("   (goal <= %.1fx)", goal);
    std::printf("\n");
  }

  std::map<std::string, Median> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  vantle::bench::AccountShape shape;
  std::filesystem::path profile = VANTLE_MCP_BENCH_PROFILE;
  std::vector<char*> args = vantle::bench::take_account_options(argc, argv, "mcp_bench", profile, shape);
  int count = 0;
  std::erase_if(args, [&](char* a) {
    constexpr std::string_view flag = "--mcp_bench_count=";
    if (!a || !std::string_view(a).starts_with(flag)) return false;
    count = std::atoi(a + flag.size());
    return true;
  });
  bool interleaving_given = false;
  for (char* a : args)
    interleaving_given |= a && std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!interleaving_given) args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  vantle::base::install_logging(*vantle::base::LogFilter::parse("error"));
  std::filesystem::create_directories(profile);
  vantle::bench::ensure_account(profile / "vantle.db", shape);
  the_core = must(
      vantle::core::Core::open(runtime().ex(), profile, std::make_shared<vantle::platform::MemoryKeychain>()));
  auto page = must(on_runtime(the_core->query_threads(inbox_page())));
  if (page.items.size() != kPage) {
    std::fprintf(stderr, "the inbox holds fewer than %u threads\n", kPage);
    return 2;
  }
  first_thread = page.items.front().thread_id;
  std::printf("account: %u threads, %u e-mails in %s\n", shape.threads, shape.emails, profile.c_str());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    std::printf("cores:");
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &cpus)) std::printf(" %d", c);
    std::printf("\n");
  }
  int status = 0;
  if (count > 0) {
    status = count_paths(count);
  } else {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  // Closed here unless a server still holds it, not among the statics at
  // exit: the store's own statics may be gone by then, and a run of a few
  // benchmarks (none with the tools' server) crashed or spun closing it.
  the_core.reset();
  return status;
}
