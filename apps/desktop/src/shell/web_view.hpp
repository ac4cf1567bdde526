// The application window: a GTK window holding the web view that shows the
// embedded front end from vantle://app. It serves the scheme, carries the
// page's command calls to `on_invoke`, delivers events to the page, keeps the
// page on its own origin (clicked web and mail links go to the desktop's
// handler), denies permission requests and downloads, runs the web process in
// its sandbox and keeps website data inside the profile folder.
// Main thread only.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <vantle/platform/browser.hpp>

#include "assets.hpp"
#include "invoke.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace vantle::desktop {

struct ShellOptions {
  std::filesystem::path profile_dir;  // website data goes to <profile>/webview
  const AssetTable* assets = &AssetTable::embedded();
  std::shared_ptr<platform::UrlOpener> links;  // where a clicked outside link goes; none: refused
  std::function<void(Invoke)> on_invoke;       // none: every command is unknown
  std::function<void()> on_closed;             // the user closed the window
  bool developer_tools = false;
  std::string start_url = std::string("vantle://app/index.html");
};

// Checks once per process that bubblewrap can build the web process's
// sandbox here; the error is the text to show before stopping.
std::expected<void, std::string> check_sandbox();

class ShellWindow {
 public:
  // Builds the window and starts loading the page (not yet shown). Errors:
  // the website-data folders cannot be made.
  static std::expected<std::unique_ptr<ShellWindow>, std::string> create(ShellOptions options);

  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  // Destroys the window and the view; their web processes end on their own.
  ~ShellWindow();

  void show();
  // Brings the window to the front (a second start on the same profile).
  void present();

  // Delivers an event to the page: now when it has loaded, else once it has
  // (a reload queues again until it is back). Payload: JSON text.
  void emit(std::string_view name, std::string payload_json);
  // emit() from any thread: the event is posted to the main thread and
  // dropped once the window is gone.
  std::function<void(std::string name, std::string payload_json)> event_sink() const;

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool page_loaded() const { return loaded_; }
  // Events the page has not taken yet.
  std::size_t events_waiting() const { return pending_.size(); }

  // Observers for tests and the log: a navigation or window the policy
  // refused, and a link handed to the desktop.
  std::function<void(const std::string& uri)> on_refused;
  std::function<void(const std::string& uri)> on_opened_outside;

 private:
  explicit ShellWindow(ShellOptions options) : options_(std::move(options)) {}
  struct Callbacks;
  friend struct Callbacks;

  // Hands the oldest waiting event to the page, one at a time, in order.
  void pump();

  ShellOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool loaded_ = false;
  // Event scripts not yet taken by the page. The page defines its event
  // function as its script starts, which can be after WebKit reports the
  // load finished; until then the head waits and is offered again.
  std::deque<std::string> pending_;
  bool in_flight_ = false;
  unsigned retries_ = 0;
  unsigned retry_source_ = 0;
  std::shared_ptr<ShellWindow*> alive_ = std::make_shared<ShellWindow*>(this);
  // A drag of files over the page, which the shell reports as drag://
  // events with the files' paths instead of handing the files to the page.
  std::chrono::steady_clock::time_point crash_window_start_{};
  int crashes_ = 0;
  bool file_drag_ = false;
  bool dropping_ = false;
  int drag_x_ = 0;
  int drag_y_ = 0;
};

}  // namespace vantle::desktop
