// The real window under Xvfb: the page from vantle://app under its policy,
// command calls and events, the navigation rules and website data kept in
// the profile.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/version.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/manager.hpp>
#include <vantle/platform/keychain.hpp>

#include <cairo.h>

#include <vantle/testing/demo_mail.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include "bridge.hpp"
#include "navigation.hpp"
#include "scheme.hpp"
#include "setup.hpp"
#include "web_view.hpp"
#include "webkit_harness.hpp"

namespace vantle::desktop {
namespace {

using testing::eval;
using testing::run_until;
using testing::TempDir;

// Takes the place of the desktop's URL handler: it reports success without launching anything and
// keeps the addresses in call order, so a test can compare exactly what would have been opened.
class RecordingOpener final : public platform::UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override {
    // The view is copied into a string of its own, so the record outlives the caller's buffer.
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

// One real window on a given profile, with the two outcomes a navigation test looks at: addresses
// handed to the opener and addresses turned down. The refusal callback holds `this`, so a Shell
// must stay at the address where it was built.
struct Shell {
  std::shared_ptr<RecordingOpener> links = std::make_shared<RecordingOpener>();
  std::unique_ptr<ShellWindow> window;
  std::vector<std::string> refused;

  // The profile directory belongs to the caller and must outlive the Shell. Without `on_invoke`
  // the handler is an empty function, which suits tests that make no command calls of their own.
  explicit Shell(const std::filesystem::path& profile, std::function<void(Invoke)> on_invoke = nullptr) {
    ShellOptions options;
    options.profile_dir = profile;
    options.links = links;
    options.on_invoke = std::move(on_invoke);
    auto made = ShellWindow::create(std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    window = std::move(*made);
    window->on_refused = [this](const std::string& uri) { refused.push_back(uri); };
    window->show();
  }

  // Loaded, and the application script has run (which can come a moment
  // after WebKit reports the load finished).
  bool wait_loaded() {
    // Two waits in order, each with its own 60 second bound; the second is skipped if the first
    // times out. Its condition runs script, which iterates the main loop again from inside the
    // wait. An eval error counts as not ready yet and is retried. The answer is JSON text, so a
    // ready page gives "function" with the quotes included.
    return run_until([&] { return window->page_loaded(); }) && run_until([&] {
             auto r = eval(view(), "return typeof window.__vantleEvent;");
             return r && *r == R"("function")";
           });
  }
  WebKitWebView* view() const { return window->view(); }
  std::string uri() const { return webkit_web_view_get_uri(view()); }
};

// For script that is expected to succeed. An error marks the test as failed but lets it go on, and
// gives an empty string. No real answer looks like that: even an empty JavaScript string comes
// back as two quote characters.
std::string js(WebKitWebView* view, const std::string& body) {
  auto r = eval(view, body);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

// Relies on two browser rules. An inline script runs synchronously when it is inserted, so reading
// `__inline` straight after the append is conclusive. The frame's load listener is added before
// the frame is attached, so its load event cannot be missed.
TEST(ShellWindow, ThePageComesFromTheSchemeUnderItsPolicy) {
  // Ends the test with the reason before a window is made.
  ASSERT_TRUE(check_sandbox()) << check_sandbox().error();
  TempDir profile;
  Shell shell(profile.path());
  ASSERT_TRUE(shell.wait_loaded());
  EXPECT_EQ(shell.uri(), kStartUrl);
  // 1280 × 800 to start with, never below 900 × 600.
  GtkWindow* window = GTK_WINDOW(shell.window->window());
  EXPECT_STREQ(gtk_window_get_title(window), "vantle");
  int width = 0, height = 0;
  // The default size is what the window asks for when it opens; the size it really gets depends on
  // the display, so the exact numbers are compared here and not with `gtk_window_get_size`.
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  // Asks for far less than the minimum, so that the limit has to step in.
  gtk_window_resize(window, 300, 200);
  // `width` still holds 1280 from above, and the wait ends as soon as a smaller size shows. The
  // result is not checked: a window that does not shrink within 1.5 seconds also respects the
  // minimum, which is all the next checks ask.
  run_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width < 1280;
      },
      std::chrono::milliseconds(1500));
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
  // The application script ran (module scripts load only with their type
  // under nosniff) and defined the event function.
  EXPECT_EQ(js(shell.view(), "return typeof window.__vantleEvent;"), R"("function")");
  // The double negation turns the handler object into a boolean, so the answer is the text `true`
  // and not the object written as JSON.
  EXPECT_EQ(js(shell.view(), "return window.isSecureContext && !!window.webkit.messageHandlers.ipc;"), "true");

  // The relative address resolves against the page's own, so the request goes through the same
  // scheme as the page. The expected text is JSON put together by hand, which works only while the
  // policy holds no character that JSON escapes, such as a double quote or a backslash.
  EXPECT_EQ(js(shell.view(), R"(
      const r = await fetch('/index.html');
      return [r.status, r.headers.get('content-security-policy'), r.headers.get('x-content-type-options'),
              r.headers.get('content-type'), (await r.text()).startsWith('<!doctype html>')];)"),
            std::string("[200,\"") + std::string(kContentSecurityPolicy) +
                "\",\"nosniff\",\"text/html; charset=utf-8\",true]");
  // An answer for a missing file must carry the same protective headers as a found one.
  EXPECT_EQ(js(shell.view(), R"(
      const r = await fetch('/assets/nothing-here.js');
      return [r.status, r.headers.get('content-security-policy') !== null, r.headers.get('x-content-type-options')];)"),
            R"([404,true,"nosniff"])");
  // Script the policy forbids does not run, whatever inserts it.
  EXPECT_EQ(js(shell.view(), R"(
      window.__inline = 0;
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.appendChild(s);
      let evalBlocked = false;
      try { eval('1'); } catch (e) { evalBlocked = e instanceof EvalError; }
      return [window.__inline, evalBlocked];)"),
            "[0,true]");
  // A mail frame (srcdoc, no scripts) still shows under the page's policy.
  EXPECT_EQ(js(shell.view(), R"(
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-same-origin allow-popups');
      f.srcdoc = '<p id="m">hello from a mail</p>';
      const loaded = new Promise((resolve) => f.addEventListener('load', resolve));
      document.body.appendChild(f);
      await loaded;
      return f.contentDocument.getElementById('m').textContent;)"),
            R"("hello from a mail")");
}

// The steps share the growing `refused` and `outside` lists, so each one waits for its own outcome
// before the next begins. Reordering them changes what `back()` and the final comparison see.
TEST(ShellWindow, ThePageStaysOnItsOriginAndOpensNoWindows) {
  TempDir profile;
  Shell shell(profile.path());
  ASSERT_TRUE(shell.wait_loaded());
  std::vector<std::string> outside;
  shell.window->on_opened_outside = [&](const std::string& uri) { outside.push_back(uri); };

  // The page trying to leave on its own, with no click: a refresh it
  // inserts, a script-set location and a popup.
  js(shell.view(), R"(
      const m = document.createElement('meta');
      m.httpEquiv = 'refresh';
      m.content = '0;url=https://example.invalid/refresh';
      document.head.appendChild(m);
      return 1;)");
  // Stopping here on failure also protects the later calls to `back()`, which need at least one
  // entry.
  ASSERT_TRUE(run_until([&] { return !shell.refused.empty(); }));
  EXPECT_EQ(shell.refused.back(), "https://example.invalid/refresh");
  EXPECT_EQ(js(shell.view(), "return window.open('https://example.invalid/popup') === null;"), "true");
  js(shell.view(), "location.href = 'ftp://example.invalid/file'; return 1;");
  // Waits for the address and not for a count, so it holds whether or not the blocked popup added
  // an entry of its own.
  ASSERT_TRUE(run_until([&] { return shell.refused.back() == "ftp://example.invalid/file"; }));

  // Links the user follows (script run from the shell counts as the user's
  // own action): web and mail addresses go to the desktop's handler, other
  // schemes nowhere, whether in this window or a new one.
  js(shell.view(), R"(
      for (const href of ['https://example.invalid/news', 'mailto:someone@example.invalid', 'ftp://example.invalid/x']) {
        const a = document.createElement('a');
        a.href = href; a.target = '_blank'; a.rel = 'noreferrer noopener';
        document.body.appendChild(a);
        a.click();
      }
      return 1;)");
  // The ftp link is the last of the three clicked, so its refusal shows that the loop's links have
  // been dealt with up to the end before the next navigation starts.
  ASSERT_TRUE(run_until([&] { return shell.refused.back() == "ftp://example.invalid/x"; }));
  js(shell.view(), "location.href = 'http://example.invalid/same-window'; return 1;");
  // Three is the news link, the mail address and this same-window address; the ftp addresses
  // belong in `refused` and must not be counted here.
  ASSERT_TRUE(run_until([&] { return outside.size() == 3; }));
  EXPECT_EQ(outside, (std::vector<std::string>{"https://example.invalid/news", "mailto:someone@example.invalid",
                                               "http://example.invalid/same-window"}));
  // What the window reports as opened and what the opener received must agree, in content and in
  // order.
  EXPECT_EQ(shell.links->opened, outside);

  // Permission requests are turned down.
  EXPECT_EQ(js(shell.view(), "return await Notification.requestPermission();"), R"("denied")");
  // Both callbacks resolve, so a refusal does not surface as a script error. Another failure keeps
  // its code: a position that is merely unavailable gives `error 2`, which does not pass for a
  // denial.
  EXPECT_EQ(js(shell.view(), R"(
      return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
          () => resolve('granted'), (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code)));)"),
            R"("denied")");

  // Through it all the page stayed where it was and no second view appeared.
  run_until([] { return false; }, std::chrono::milliseconds(200));
  // The 200 ms wait above can never succeed; it only keeps the main loop turning, so that a late
  // navigation would show up in these two checks.
  EXPECT_EQ(shell.uri(), kStartUrl);
  EXPECT_EQ(js(shell.view(), "return typeof window.__vantleEvent;"), R"("function")");
}

// A link to a place in a mail (its contents, written as the page writes it
// for the frame) moves within the mail: the frame, as tall as its content,
// brings the place into the pane's view, and loads no other document.
TEST(ShellWindow, AMailFrameFollowsLinksToPlacesInTheMessage) {
  TempDir profile;
  Shell shell(profile.path());
  ASSERT_TRUE(shell.wait_loaded());
  // The pane is 300 px high and starts at scroll position 0, while the heading lies a little over
  // 3000 px down the frame. Passing 2500 therefore means the pane itself scrolled to it. The loop
  // allows up to 200 animation frames for that, and finding the heading afterwards shows that the
  // frame still holds the same document.
  EXPECT_EQ(js(shell.view(), R"(
      const pane = document.createElement('div');
      pane.style.cssText = 'position:fixed;top:0;left:0;width:400px;height:300px;overflow:auto';
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-same-origin allow-popups');
      f.style.cssText = 'display:block;width:380px;height:6200px;border:0';
      f.srcdoc = '<p><a id="to" href="about:srcdoc#part">to the part</a></p>' +
                 '<div style="height:3000px"></div><h2 id="part">Part</h2><div style="height:3000px"></div>';
      const loaded = new Promise((resolve) => f.addEventListener('load', resolve));
      pane.append(f);
      document.body.appendChild(pane);
      await loaded;
      f.contentDocument.getElementById('to').click();
      for (let i = 0; i < 200 && pane.scrollTop < 2500; i++) await new Promise((r) => requestAnimationFrame(r));
      const part = f.contentDocument.getElementById('part');
      return [f.contentWindow.location.href, pane.scrollTop > 2500, !!part && part.textContent];)"),
            R"(["about:srcdoc#part",true,"Part"])");
  // Moving to a fragment must not be treated as a navigation to refuse.
  EXPECT_EQ(shell.refused, std::vector<std::string>{});
}

TEST(ShellWindow, CommandCallsAreAnsweredWithJsonOrTheErrorText) {
  TempDir profile;
  // Declared before the shell because the handler keeps a reference to it.
  std::vector<std::string> seen_args;
  Shell shell(profile.path(), [&](Invoke invoke) {
    // The page itself calls commands as it starts; only the test's count.
    if (invoke.cmd == "echo" || invoke.cmd == "dropped") seen_args.push_back(invoke.args);
    if (invoke.cmd == "app_version") {
      // A reply is JSON text, so a string answer carries its own quotes.
      invoke.reply("\"0.1.0\"");
    } else if (invoke.cmd == "echo") {
      invoke.reply(invoke.args);
    } else if (invoke.cmd == "dropped") {
      // Dropping the reply unanswered still settles the page's call.
    } else {
      // An error reply rejects the page's promise with this text as the message. Commands the page
      // calls by itself as it starts, other than `app_version`, end here too.
      invoke.reply(std::unexpected("Command " + invoke.cmd + " not found"));
    }
  });
  ASSERT_TRUE(shell.wait_loaded());
  const std::string call = "window.webkit.messageHandlers.ipc.postMessage";
  // The page receives the reply as a plain string, and eval writes that string as JSON once more.
  // The reply "0.1.0", quotes included, therefore comes back with its inner quotes escaped inside
  // an outer pair.
  EXPECT_EQ(js(shell.view(), "return await " + call + "({cmd: 'app_version', args: {}});"), R"("\"0.1.0\"")");
  // The arguments arrive as JSON text and the answer goes back unchanged.
  EXPECT_EQ(js(shell.view(),
               "const sent = {q: {text: 'é \\\"</script>\\u2028${x}', n: 9007199254740991}};"
               "const back = JSON.parse(await " +
                   call +
                   "({cmd: 'echo', args: sent}));"
                   "return back.q.text === sent.q.text && back.q.n === sent.q.n;"),
            "true");
  // (WebKit's copy of the message keeps the values, not the key order.)
  EXPECT_NE(seen_args.back().find("\"text\":\"é \\\"</script>\u2028${x}\""), std::string::npos) << seen_args.back();
  // This is 2^53 - 1, the largest integer JavaScript counts as safe. It must arrive digit for
  // digit, with no exponent or fraction.
  EXPECT_NE(seen_args.back().find("\"n\":9007199254740991"), std::string::npos) << seen_args.back();
  EXPECT_EQ(js(shell.view(), "try { await " + call +
                                 "({cmd: 'nope', args: {}}); return 'resolved'; } "
                                 "catch (e) { return e.message; }"),
            R"("Command nope not found")");
  EXPECT_EQ(js(shell.view(), "try { await " + call +
                                 "({cmd: 'dropped'}); return 'resolved'; } "
                                 "catch (e) { return e.message; }"),
            R"("the command ended without an answer")");
  // The `dropped` call was posted without `args`, and the handler still gets an empty object, so
  // it can parse the text in either case.
  EXPECT_EQ(seen_args.back(), "{}");
  // The message text shows that a call without a name is turned down before the test's handler,
  // which would have answered with its "not found" text.
  EXPECT_EQ(js(shell.view(), "try { await " + call +
                                 "({args: {}}); return 'resolved'; } "
                                 "catch (e) { return e.message; }"),
            R"("a command call needs the command's name")");
}

// Uses the application's real command and event bridges in place of a handler written in the test.
// Work runs on the pool's two threads while this thread drives the GLib loop through the waits.
TEST(ShellWindow, TheApplicationsCommandsAndEventsReachThePage) {
  TempDir profile;
  boost::asio::thread_pool runtime(2);
  SetupOptions setup;
  setup.profile_dir = profile.path();
  setup.keychain = std::make_shared<platform::MemoryKeychain>();
  auto state = setup_app(runtime.get_executor(), setup);
  ASSERT_TRUE(state) << state.error();
  // Subscribed before the window exists, so that events published while the page is loading are
  // not missed.
  auto events = (*state)->core->subscribe();
  Shell shell(profile.path(), InvokeBridge(runtime.get_executor(), *state, {}));
  boost::asio::co_spawn(runtime, event_bridge((*state)->core, std::move(events), shell.window->event_sink()),
                        boost::asio::detached);
  ASSERT_TRUE(shell.wait_loaded());

  const std::string call = "window.webkit.messageHandlers.ipc.postMessage";
  // This build's version as JSON text, which the page gets as a string.
  const std::string version = *json::write(json::Value(std::string(base::kVersion)));
  // `version` is already JSON text, quotes included, so writing it as a JSON string again gives
  // the doubly quoted form that eval returns.
  EXPECT_EQ(js(shell.view(), "return await " + call + "({cmd: 'app_version', args: {}});"),
            *json::write(json::Value(version)));
  EXPECT_EQ(js(shell.view(), "return await " + call + "({cmd: 'list_accounts', args: {}});"), R"("[]")");
  EXPECT_EQ(js(shell.view(), "return JSON.parse(await " + call + "({cmd: 'get_sync_status', args: {}})).connection;"),
            R"("offline")");
  EXPECT_EQ(js(shell.view(), "return JSON.parse(await " + call + "({cmd: 'mcp_status', args: {}})).enabled;"), "false");
  // Two paths go in, a file and the profile directory, and only the file comes back. The paths are
  // pasted into single-quoted script strings, so the temporary path must not contain a quote or a
  // backslash.
  EXPECT_EQ(js(shell.view(), "return JSON.parse(await " + call + "({cmd: 'stat_dropped_files', args: {paths: ['" +
                                 (profile.path() / "mcp.json").string() + "', '" + profile.path().string() +
                                 "']}})).map((f) => f.name + ' ' + f.mimeType);"),
            R"(["mcp.json application/json"])");
  EXPECT_EQ(js(shell.view(), "try { await " + call +
                                 "({cmd: 'updater_chek', args: {}}); return 'resolved'; } "
                                 "catch (e) { return e.message; }"),
            R"("Command updater_chek not found")");
  auto bad = js(shell.view(), "try { await " + call +
                                  "({cmd: 'get_thread', args: {accountId: 7}}); return 'resolved'; } "
                                  "catch (e) { return e.message; }");
  // Only the command's name is looked for, which leaves the rest of the wording free. A call that
  // wrongly succeeded gives `resolved`, which does not contain it.
  EXPECT_NE(bad.find("get_thread"), std::string::npos) << bad;

  // Wraps the page's event function: each event is noted and then passed on, so the application
  // still reacts to it. This must be in place before the publish below.
  js(shell.view(), R"(
      window.__got = [];
      const deliver = window.__vantleEvent;
      window.__vantleEvent = (name, payload) => { window.__got.push([name, payload]); deliver(name, payload); };
      return 1;)");
  using E = sync::SyncEvent;
  (*state)->core->publish(core::CoreEvent::sync(E{E::Connection{sync::ConnectionState::push}}));
  ASSERT_TRUE(run_until([&] { return js(shell.view(), "return window.__got.length;") == "1"; }));
  // The payload reaches the page as a string of JSON, hence the escaped quotes. `authFailed` was
  // not given when publishing and arrives as false.
  EXPECT_EQ(js(shell.view(), "return window.__got[0];"),
            R"(["conn://state","{\"state\":\"push\",\"authFailed\":false}"])");

  // The order matters. The shutdown needs the pool's threads, so it is waited for while they still
  // run. The window and this reference to the state go next, and the join comes last because it
  // returns only when the pool has no work left.
  boost::asio::co_spawn(runtime, (*state)->mcp->shutdown(), boost::asio::use_future).wait();
  shell.window.reset();
  state->reset();
  runtime.join();
}

// The demo as scripts/run --demo starts it, on a smaller mailbox: signed in
// to the fakes, the inbox shows its threads; the picture goes beside the
// test for a look.
TEST(ShellWindow, TheDemoProfileShowsItsInbox) {
  TempDir profile;
  vantle::testing::FakeMailServiceOptions service_options;
  // The sign-in below repeats the address and password as literals, so they must be changed
  // together.
  service_options.email = "demo@example.test";
  service_options.password = "demo";
  service_options.receive_key = "receive-demo";
  vantle::testing::FakeJmapServer jmap(vantle::testing::FakeJmapOptions{
      .account_id = service_options.email, .username = service_options.email, .contacts = true, .calendars = true});
  // The server demands the same key that the mail service was given; with two different keys the
  // mailbox could not be read.
  jmap.require_bearer(service_options.receive_key);
  vantle::testing::put_demo_account(jmap, {.emails = 400});
  vantle::testing::FakeMailService service(jmap.http(), service_options);

  boost::asio::thread_pool runtime(2);
  SetupOptions setup;
  setup.profile_dir = profile.path();
  setup.keychain = std::make_shared<platform::MemoryKeychain>();
  auto state = setup_app(runtime.get_executor(), setup);
  ASSERT_TRUE(state) << state.error();
  // Taken before the sign-in, since a later subscription could miss what the sign-in publishes.
  auto events = (*state)->core->subscribe();
  // As the application does for the demo: signed in before the window opens.
  boost::asio::co_spawn(runtime,
                        demo_startup_task(*state, DemoAccount{service.base_url(), "demo@example.test", "demo"}),
                        boost::asio::use_future)
      .wait();
  Shell shell(profile.path(), InvokeBridge(runtime.get_executor(), *state, {}));
  boost::asio::co_spawn(runtime, event_bridge((*state)->core, std::move(events), shell.window->event_sink()),
                        boost::asio::detached);
  ASSERT_TRUE(shell.wait_loaded());
  std::string rows;
  ASSERT_TRUE(run_until(
      [&] {
        rows = js(shell.view(), "return document.querySelectorAll('[data-thread-id]').length;");
        // "0" means the list has no rows yet, and an empty string means that the script failed.
        // The page's first 400 characters are fetched only if the wait fails, to show what was on
        // screen instead.
        return rows != "0" && !rows.empty();
      },
      std::chrono::seconds(90)))
      << js(shell.view(), "return document.body.innerText.slice(0, 400);");
  EXPECT_EQ(js(shell.view(), "return !!document.querySelector('[data-slot=\"thread-list\"]');"), "true");

  // Filled in by the snapshot callback, which is a plain C function and so reaches it through the
  // data pointer. `done` is kept apart from `surface` because a failed snapshot also finishes,
  // with a null surface.
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      shell.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(run_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  // Lower bounds taken from the window's minimum size, so the check does not depend on the display
  // granting the full opening size.
  EXPECT_GE(cairo_image_surface_get_width(shot.surface), 900);
  EXPECT_GE(cairo_image_surface_get_height(shot.surface), 600);
  // The name is relative, so the picture lands in the directory the test is run from.
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, "demo-inbox.png"), CAIRO_STATUS_SUCCESS);
  // The finish call hands the surface to its caller, who has to release it.
  cairo_surface_destroy(shot.surface);

  boost::asio::co_spawn(runtime, (*state)->mcp->shutdown(), boost::asio::use_future).wait();
  shell.window.reset();
  state->reset();
  runtime.join();
  // Stopped last, once the application that talks to it is gone.
  jmap.http().stop();
}

TEST(ShellWindow, EventsReachThePageAsData) {
  TempDir profile;
  Shell shell(profile.path());
  // Sent before the page has loaded (and before its event function exists):
  // they wait, in order.
  shell.window->emit("outbox://changed", R"({"early":1})");
  shell.window->emit("outbox://changed", R"({"early":2})");
  // The test does not run the main loop between the two calls and this check, so both must still
  // be queued.
  EXPECT_EQ(shell.window->events_waiting(), 2u);
  ASSERT_TRUE(run_until([&] { return shell.window->events_waiting() == 0; }));
  ASSERT_TRUE(shell.wait_loaded());
  // Installed only after the two early events have left the queue, so `__got` counts just the two
  // sent below.
  js(shell.view(), R"(
      window.__got = [];
      const deliver = window.__vantleEvent;
      window.__vantleEvent = (name, payload) => { window.__got.push([name, payload]); deliver(name, payload); };
      return 1;)");
  // Characters that break naive script building: an escaped quote, a closing script tag, the line
  // separator U+2028 and a non-ASCII letter. After C++ and JSON unescaping the account id is
  // `a"1</script>`.
  const std::string payload = "{\"accountId\":\"a\\\"1</script>\",\"mailboxIds\":[\"m\u2028x\",\"é\"]}";
  shell.window->emit("mail://changed", payload);
  shell.window->emit("conn://state", R"({"state":"polling"})");
  std::string count;
  // The condition stores each count as it polls, so the last one seen is there for the failure
  // message.
  ASSERT_TRUE(run_until([&] { return (count = js(shell.view(), "return window.__got.length;")) == "2"; }))
      << count << " " << js(shell.view(), "return String(window.__vantleEvent);");
  // The difficult values are compared inside the page, which avoids another round of escaping. The
  // second payload is returned as it came, to show that its text was not altered.
  EXPECT_EQ(js(shell.view(), R"(
      const [[n1, p1], [n2, p2]] = window.__got;
      return [n1, JSON.parse(p1).accountId === 'a"1</script>', JSON.parse(p1).mailboxIds[0] === 'm\u2028x',
              JSON.parse(p1).mailboxIds[1] === '\u00e9', n2, p2];)"),
            R"(["mail://changed",true,true,true,"conn://state","{\"state\":\"polling\"}"])");
  EXPECT_EQ(js(shell.view(), "return typeof window.__pwned;"), R"("undefined")");

  // Events sent while the page reloads wait for it.
  webkit_web_view_reload(shell.view());
  // Without this wait the old page could still count as loaded, and the event would not be sent in
  // the middle of the reload.
  ASSERT_TRUE(run_until([&] { return !shell.window->page_loaded(); }));
  shell.window->emit("accounts://changed", R"({"added":["a2"],"removed":[]})");
  ASSERT_TRUE(shell.wait_loaded());
}

// The restart is played by two scopes: the first window is destroyed before the second opens on
// the same directory, and the TempDir outlives both.
TEST(ShellWindow, WebsiteDataLivesInTheProfileAndSurvivesARestart) {
  TempDir profile;
  {
    Shell shell(profile.path());
    ASSERT_TRUE(shell.wait_loaded());
    EXPECT_EQ(
        js(shell.view(), "localStorage.setItem('vantle-test', 'kept'); return localStorage.getItem('vantle-test');"),
        R"("kept")");
  }
  {
    Shell shell(profile.path());
    ASSERT_TRUE(shell.wait_loaded());
    // A key that was not kept would give `null` here.
    EXPECT_EQ(js(shell.view(), "return localStorage.getItem('vantle-test');"), R"("kept")");
  }
  // Ties the stored data to the profile, since a shared default location could also pass the check
  // above.
  EXPECT_TRUE(std::filesystem::exists(profile.path() / "webview" / "data"));
}

}  // namespace
}  // namespace vantle::desktop
