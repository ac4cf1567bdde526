// The window's start-up on a signed-in demo profile (fake mail service and
// JMAP server in this process, 2000 generated e-mails, synced once before
// timing): from creating the window (its web and network processes
// included) to the first thread rows in the page, with the UI process's
// resident memory and the web processes' peak beside it.
// BM_StartupToThreadList_Reference: a bare WebKitGTK view on a fresh context
// loading a minimal page, to the same kind of answer from the page.
//   xvfb-run -a bench_startup [--emails N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <vantle/mcp/manager.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/generated_mail.hpp>

#include "bridge.hpp"
#include "setup.hpp"
#include "web_view.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Iterates the main context until `done`, at most `limit`.
template <class F>
bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(2, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// The page's answer to `script` as text ("" when it failed).
std::string eval(WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::string text;
  };
  auto state = std::make_shared<State>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> box(static_cast<std::shared_ptr<State>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* s = jsc_value_to_string(value);
          (*box)->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        (*box)->done = true;
      },
      new std::shared_ptr<State>(state));
  run_until([&] { return state->done; });
  return state->text;
}

// Waits, polling the page, until `check` answers "true".
bool wait_for(WebKitWebView* view, const std::string& check) {
  return run_until([&] { return eval(view, check) == "true"; });
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return 0;
}

// The peak resident memory of this process's WebKit web processes (under
// the sandbox they are grandchildren), in kB.
long web_process_peak_kb() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  long total = 0;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == getpid()) {
        total += status_kb(pid, "VmHWM:");
        break;
      }
    }
  }
  return total;
}

struct Demo {
  vantle::testing::FakeMailServiceOptions service_options;
  std::unique_ptr<vantle::testing::FakeJmapServer> jmap;
  std::unique_ptr<vantle::testing::FakeMailService> service;
  boost::asio::thread_pool runtime{2};
  std::shared_ptr<vantle::desktop::AppState> state;
  fs::path profile;

  explicit Demo(std::size_t emails) {
    char tmpl[] = "/tmp/vantle-bench-startup-XXXXXX";
    profile = mkdtemp(tmpl);
    service_options.email = "demo@example.test";
    service_options.password = "demo";
    service_options.receive_key = "receive-bench";
    jmap = std::make_unique<vantle::testing::FakeJmapServer>(vantle::testing::FakeJmapOptions{
        .account_id = service_options.email, .username = service_options.email});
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

void BM_StartupToThreadList(benchmark::State& st) {
  for (auto _ : st) {
    auto start = Clock::now();
    vantle::desktop::ShellOptions options;
    options.profile_dir = demo->profile;
    options.on_invoke = vantle::desktop::InvokeBridge(demo->runtime.get_executor(), demo->state, {});
    auto window = vantle::desktop::ShellWindow::create(std::move(options));
    if (!window) {
      st.SkipWithError(window.error().c_str());
      return;
    }
    (*window)->show();
    if (!wait_for((*window)->view(), "document.querySelector('[data-thread-id]') !== null")) {
      st.SkipWithError("the thread list never showed");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["ui_rss_kb"] = static_cast<double>(status_kb(getpid(), "VmRSS:"));
    st.counters["web_peak_kb"] = static_cast<double>(web_process_peak_kb());
    window->reset();
  }
}

void BM_StartupToThreadList_Reference(benchmark::State& st) {
  for (auto _ : st) {
    auto start = Clock::now();
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p id=row>hello</p>", "about:blank");
    gtk_widget_show_all(window);
    if (!wait_for(WEBKIT_WEB_VIEW(view), "document.getElementById('row') !== null")) {
      st.SkipWithError("the page never showed");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["ui_rss_kb"] = static_cast<double>(status_kb(getpid(), "VmRSS:"));
    st.counters["web_peak_kb"] = static_cast<double>(web_process_peak_kb());
    gtk_widget_destroy(window);
    g_object_unref(context);
  }
}

BENCHMARK(BM_StartupToThreadList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupToThreadList_Reference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::size_t emails = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--emails") {
      emails = std::stoul(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_startup needs a display (run it under xvfb-run -a)\n");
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
