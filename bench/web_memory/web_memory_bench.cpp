// The web process's resident memory while the user opens threads one after
// another in the real window (WebKitGTK, sandboxed web process), on a
// signed-in demo profile (fake mail service and JMAP server in this
// process). Each run starts a new window, opens the first ten threads of the
// inbox, then goes on to 500 in all, reading the web process's resident set
// after the tenth, every hundredth and the last, each time once the page has
// been left alone for two seconds (WebKitGTK 4.1 offers no call that runs the
// JavaScript collector, so the reading includes what it has not collected yet).
// BM_OpenThreads: 500 distinct threads, down the list (j, Enter).
// BM_OpenThreads_Reference: as many openings of the first ten threads over
// and over (down nine, up nine), so what the new threads cost reads beside
// what opening costs by itself.
//   xvfb-run -a -s '-screen 0 1920x1080x24' bench_web_memory [--emails N] [--opens N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <vantle/mcp/manager.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/generated_mail.hpp>

#include "bridge.hpp"
#include "setup.hpp"
#include "support/web_processes.hpp"
#include "web_view.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t opens = 500;

// Iterates the main context until `done`, at most `limit`.
template <class F>
bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(300)) {
  auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// Runs `body` as an async function in the page and gives what it returns as
// JSON text, or "error: …".
std::string call(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string text;
  };
  auto state = std::make_shared<State>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> box(static_cast<std::shared_ptr<State>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          (*box)->text = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          (*box)->text = std::string("error: ") + (error ? error->message : "no answer");
        }
        if (error) g_error_free(error);
        (*box)->done = true;
      },
      new std::shared_ptr<State>(state));
  run_until([&] { return state->done; });
  return state->text;
}

// The resident memory of this process's web processes, in kB.
long web_process_rss_kb() {
  long total = 0;
  for (pid_t pid : vantle::bench::web_processes(getpid())) total += vantle::bench::status_kb(pid, "VmRSS:");
  return total;
}

// Lets the page settle for `ms` (its timers, the core's events) while the
// main loop runs.
void settle(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  run_until([&] { return Clock::now() >= until; });
}

struct Demo {
  vantle::testing::FakeMailServiceOptions service_options;
  std::unique_ptr<vantle::testing::FakeJmapServer> jmap;
  std::unique_ptr<vantle::testing::FakeMailService> service;
  boost::asio::thread_pool runtime{2};
  std::shared_ptr<vantle::desktop::AppState> state;
  fs::path profile;

  explicit Demo(std::size_t emails) {
    char tmpl[] = "/tmp/vantle-bench-web-memory-XXXXXX";
    profile = mkdtemp(tmpl);
    service_options.email = "demo@example.test";
    service_options.password = "demo";
    service_options.receive_key = "receive-bench";
    jmap = std::make_unique<vantle::testing::FakeJmapServer>(
        vantle::testing::FakeJmapOptions{.account_id = service_options.email, .username = service_options.email});
    jmap->require_bearer(service_options.receive_key);
    vantle::testing::put_generated_mail(*jmap, emails);
    service = std::make_unique<vantle::testing::FakeMailService>(jmap->http(), service_options);
    vantle::desktop::SetupOptions setup;
    setup.profile_dir = profile;
    setup.keychain = std::make_shared<vantle::platform::MemoryKeychain>();
    auto made = vantle::desktop::setup_app(runtime.get_executor(), setup);
    if (!made) throw std::runtime_error(made.error());
    state = *made;
    boost::asio::co_spawn(runtime,
                          vantle::desktop::demo_startup_task(
                              state, vantle::desktop::DemoAccount{service->base_url(), service_options.email, "demo"}),
                          boost::asio::use_future)
        .wait();
  }
};

Demo* demo = nullptr;

// Opens `count` threads in turn from the inbox list, each once its thread
// and the bodies it shows have loaded: down the list ("distinct"), or over
// the first ten again and again, down nine and up nine ("repeat"). Answers
// the number opened, or throws.
const char* kOpenThreads = R"JS(
  const press = (key) => {
    const list = document.querySelector('[role="listbox"][aria-label="Inbox threads"]');
    if (!list) throw new Error('no inbox list');
    list.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  };
  const until = async (check, what) => {
    const deadline = Date.now() + 20000;
    while (!check()) {
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  const cursorId = () => document.querySelector('[role="option"][data-cursor="true"] [data-thread-id]')?.getAttribute('data-thread-id');
  const openId = () => document.querySelector('[role="option"][data-open="true"] [data-thread-id]')?.getAttribute('data-thread-id');
  const loaded = () => {
    const pane = document.querySelector('[data-slot="reading-pane"]');
    if (!pane || pane.querySelector('.message-body-pending, [aria-label="Loading the thread"]')) return false;
    return pane.querySelector('article[data-expanded="true"] .message-body') !== null;
  };
  for (let i = 0; i < count; i++) {
    if (start + i > 0) {
      const before = cursorId();
      const key = mode === 'distinct' || (start + i - 1) % 18 < 9 ? 'j' : 'k';
      press(key);
      // A press the list drops (it has happened while a re-read of the list
      // came in) is pressed again after a second, and counted.
      let again = Date.now() + 1000;
      await until(() => {
        if (cursorId() !== before) return true;
        if (Date.now() > again) {
          window.__vantleBenchRepeats = (window.__vantleBenchRepeats ?? 0) + 1;
          press(key);
          again = Date.now() + 1000;
        }
        return false;
      }, 'the cursor to move');
    }
    press('Enter');
    await until(() => openId() === cursorId() && loaded(), 'thread ' + (start + i));
  }
  return count;
)JS";

long measure() {
  settle(2000);
  return web_process_rss_kb();
}

void open_threads(benchmark::State& st, const char* mode) {
  for (auto _ : st) {
    vantle::desktop::ShellOptions options;
    options.profile_dir = demo->profile;
    options.on_invoke = vantle::desktop::InvokeBridge(demo->runtime.get_executor(), demo->state, {});
    auto window = vantle::desktop::ShellWindow::create(std::move(options));
    if (!window) {
      st.SkipWithError(window.error().c_str());
      return;
    }
    // Room for three panes, so that the list keeps its own cursor beside the open thread.
    gtk_window_resize(GTK_WINDOW((*window)->window()), 1600, 1000);
    (*window)->show();
    WebKitWebView* view = (*window)->view();
    const bool listed = run_until(
        [&] {
          return call(view, "return document.querySelector('[data-cursor=\"true\"] [data-thread-id]') !== null;") ==
                 "true";
        },
        std::chrono::seconds(60));
    if (!listed) {
      const std::string shown = call(view, "return document.body.innerText.slice(0, 300);");
      st.SkipWithError(("the thread list never showed: " + shown).c_str());
      return;
    }
    auto open = [&](std::size_t start, std::size_t count) {
      const std::string body = "const start = " + std::to_string(start) + ", count = " + std::to_string(count) +
                               ", mode = '" + mode + "';" + kOpenThreads;
      return call(view, body);
    };
    const auto begin = Clock::now();
    std::size_t done = 0;
    auto step = [&](std::size_t to) {
      std::string answer = open(done, to - done);
      if (answer != std::to_string(to - done)) {
        st.SkipWithError(("opening threads: " + answer).c_str());
        return false;
      }
      done = to;
      return true;
    };
    if (!step(10)) return;
    const long first = measure();
    st.counters["rss_10_kb"] = static_cast<double>(first);
    long last = first;
    for (std::size_t at = 100; at <= opens; at += 100) {
      if (!step(at)) return;
      last = measure();
      st.counters["rss_" + std::to_string(at) + "_kb"] = static_cast<double>(last);
    }
    if (done < opens) {
      if (!step(opens)) return;
      last = measure();
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    st.counters["opened"] = static_cast<double>(done);
    st.counters["presses_repeated"] = std::stod(call(view, "return window.__vantleBenchRepeats ?? 0;"));
    // The bound to keep: after 500 threads, within 1.3 times the size after ten.
    st.counters["growth"] = static_cast<double>(last) / static_cast<double>(first);
    window->reset();
    settle(2000);
  }
}

void BM_OpenThreads(benchmark::State& st) { open_threads(st, "distinct"); }
void BM_OpenThreads_Reference(benchmark::State& st) { open_threads(st, "repeat"); }

BENCHMARK(BM_OpenThreads)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OpenThreads_Reference)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::size_t emails = 5000;
  for (int i = 1; i + 1 < argc;) {
    const std::string_view flag(argv[i]);
    if (flag != "--emails" && flag != "--opens") {
      ++i;
      continue;
    }
    (flag == "--emails" ? emails : opens) = std::stoul(argv[i + 1]);
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_web_memory needs a display (run it under xvfb-run -a)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Demo d(emails);
  demo = &d;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::asio::co_spawn(d.runtime, d.state->mcp->shutdown(), boost::asio::use_future).wait();
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(d.profile, ec);
  ::_exit(0);
}
