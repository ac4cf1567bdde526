// The main-loop waits and the page script runner.
#include "webkit_harness.hpp"

#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace vantle::desktop::testing {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source so that the blocking iteration wakes to check the clock.
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

std::expected<std::string, std::string> eval(WebKitWebView* view, const std::string& body) {
  struct State {
    bool finished = false;
    std::expected<std::string, std::string> result = std::unexpected(std::string("no answer"));
  };
  // Shared with the callback, which may come after a timed-out wait.
  auto state = std::make_shared<State>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> box(static_cast<std::shared_ptr<State>*>(data));
        State* s = box->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          s->result = std::string(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        } else {
          s->result = std::unexpected(std::string(error ? error->message : "failed"));
        }
        if (error) g_error_free(error);
        s->finished = true;
      },
      new std::shared_ptr<State>(state));
  if (!run_until([&] { return state->finished; })) return std::unexpected(std::string("the page did not answer"));
  return state->result;
}

}  // namespace vantle::desktop::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "these tests need a display (run them under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and WebKit keep caches for the life of the process that
// the leak checker would report at exit; the shell's own objects are
// checked by the tests without a window.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
