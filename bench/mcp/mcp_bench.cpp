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
//   bench_mcp [--mcp_bench_profile=DIR] [--mcp_bench_threads=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include "read_request.hpp"
#include "support/must.hpp"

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

std::shared_ptr<const AgentServer> cheap_agent(const McpScopes&) {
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
    tools.push_back(ToolDef{"list_threads", "List threads.", input_schema<ListThreadsParams>(),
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
    if (r.status != 200 || r.body.find("\"error\"") != std::string::npos) std::abort();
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

// The reference server: the server's own reading with the same limits and
// time-outs, one strand per connection, a fixed JSON reply.
asio::awaitable<void> fixed_session(tcp::socket socket, std::string reply_body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const ServerOptions options;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(max_body_bytes);
    auto ec = co_await vantle::mcp::detail::read_request(stream, buffer, parser, first, options.head_timeout,
                                                         options.read_timeout);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res;
    res.result(200);
    res.insert("content-type", "application/json");
    res.body() = reply_body;
    res.keep_alive(parser.get().keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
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
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::uint16_t p = acceptor->local_endpoint().port();
    asio::co_spawn(acceptor->get_executor(), fixed_accept(acceptor, ex), asio::detached);
    return p;
  }();
  return port;
}

void run_calls(benchmark::State& state, std::uint16_t port, const std::string& call = kCall) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/mcp", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::authorization, "Bearer " + kToken);
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::accept, "application/json, text/event-stream");
  req.body() = call;
  req.prepare_payload();
  beast::flat_buffer buffer;
  std::size_t reply_size = 0;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (res.result_int() != 200 || res.body().find("\"error\"") != std::string::npos) {
      state.SkipWithError(("request failed: " + res.body().substr(0, 200)).c_str());
      break;
    }
    reply_size = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(reply_size), benchmark::Counter::kAvgThreads);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ToolCall(benchmark::State& state) { run_calls(state, mcp_port()); }
void BM_ToolCall_Reference(benchmark::State& state) { run_calls(state, reference_port()); }

// The engine alone, in this thread, without HTTP: what a call costs the
// server's processor beyond what the reference's reading and writing cost.
void BM_ToolCallEngine(benchmark::State& state) {
  Engine engine(EngineSettings{kToken, true, McpConfig::defaults().scopes, cheap_agent});
  const HttpRequest request{"POST",
                            "/mcp",
                            {{"Host", "127.0.0.1"},
                             {"Authorization", "Bearer " + kToken},
                             {"Content-Type", "application/json"},
                             {"Accept", "application/json, text/event-stream"}},
                            kCall};
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, engine.handle(request), [](std::exception_ptr, HttpReply r) { benchmark::DoNotOptimize(r.body.data()); });
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_ToolCallEngine);

BENCHMARK(BM_ToolCall)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ToolCall_Reference)->Threads(1)->Threads(16)->UseRealTime();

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

void BM_McpListThreads(benchmark::State& state) {
  run_calls(state, tools_port(),
            tool_call("list_threads", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                                  {"limit", kPage},
                                                                  {"mailbox_id", vantle::bench::inbox}})));
}
void BM_McpListThreads_Reference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(must(on_runtime(the_core->query_threads(inbox_page()))));
}

void BM_McpGetThread(benchmark::State& state) {
  run_calls(state, tools_port(),
            tool_call("get_thread", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                                {"thread_id", json::Value(first_thread)}})));
}
void BM_McpGetThread_Reference(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(must(on_runtime(the_core->get_thread(vantle::bench::account_id, first_thread))));
}

// The tool's route alone, awaited as the reference awaits the core: the
// core call and the result's text, without HTTP or the engine.
void BM_McpGetThreadRoute(benchmark::State& state) {
  auto agent = tools::agent_factory(the_core)(McpConfig::defaults().scopes);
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

void BM_McpSearch(benchmark::State& state) {
  run_calls(state, tools_port(),
            tool_call("search", json::Object::from_members({{"account_id", vantle::bench::account_id},
                                                            {"limit", kPage},
                                                            {"query", vantle::bench::rare_word}})));
}
void BM_McpSearch_Reference(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(must(on_runtime(
        the_core->search(vantle::bench::rare_word, std::string(vantle::bench::account_id), std::nullopt, kPage))));
}

BENCHMARK(BM_McpListThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpListThreads_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpGetThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpGetThread_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpGetThreadRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpSearch_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vantle::bench::AccountShape shape;
  std::filesystem::path profile = VANTLE_MCP_BENCH_PROFILE;
  std::vector<char*> args = vantle::bench::take_account_options(argc, argv, "mcp_bench", profile, shape);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  vantle::base::install_logging(*vantle::base::LogFilter::parse("error"));
  std::filesystem::create_directories(profile);
  vantle::bench::ensure_account(profile / "vantle.db", shape);
  the_core = must(vantle::core::Core::open(runtime().ex(), profile, std::make_shared<vantle::platform::MemoryKeychain>()));
  auto page = must(on_runtime(the_core->query_threads(inbox_page())));
  if (page.items.size() != kPage) {
    std::fprintf(stderr, "the inbox holds fewer than %u threads\n", kPage);
    return 2;
  }
  first_thread = page.items.front().thread_id;
  std::printf("account: %u threads, %u e-mails in %s\n", shape.threads, shape.emails, profile.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
