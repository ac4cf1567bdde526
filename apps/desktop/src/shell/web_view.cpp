// The window and the web view over WebKitGTK 4.1's C interface.
#include "web_view.hpp"

#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include <vantle/base/log.hpp>
#include <vantle/platform/profile.hpp>

#include "dropped_files.hpp"
#include "gpu.hpp"
#include "log.hpp"
#include "main_thread.hpp"
#include "navigation.hpp"
#include "page_script.hpp"
#include "scheme.hpp"
#include "startup_trace.hpp"
#include "window_background.hpp"

namespace vantle::desktop {

namespace {

bool is_own_page(const char* uri) {
  return uri && (std::strcmp(uri, "vantle://app") == 0 || std::strncmp(uri, "vantle://app/", 13) == 0);
}

// The page's promise for one command call; answered once, on the main
// thread, whichever thread answers.
class PageReply {
 public:
  // Takes a reference on both objects, because the answer can come long after the signal handler
  // that supplied them has returned. The task posted by send() gives the references back.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Leaves the source with null pointers, so its destructor does not answer a call that now
  // belongs to this object.
  PageReply(PageReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
  PageReply& operator=(PageReply&&) = delete;
  // A command whose reply function is dropped unanswered still settles the page's promise, as an
  // error, instead of leaving it pending.
  ~PageReply() {
    if (reply_) send(std::unexpected(std::string("the command ended without an answer")));
  }

  // Taking the pointers out first makes a second call, or the destructor after an answer, stop at
  // the null check below.
  void send(InvokeAnswer answer) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (!reply) return;
    // From here the task owns the two references and the answer; it captures no `this`, so the
    // PageReply may be gone by the time it runs.
    post_to_main([reply, context, answer = std::move(answer)]() {
      if (answer) {
        JSCValue* value = jsc_value_new_string(context, answer->c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Looks through the formats the drag source offers for a list of files. The target list belongs to
// the context, but each atom name is a fresh copy and is freed before the result is used.
bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uri_list = name && std::strcmp(name, "text/uri-list") == 0;
    g_free(name);
    if (uri_list) return true;
  }
  return false;
}

// Copies a GLib-allocated string and frees the original; null becomes an empty string.
std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

// The static is initialised once, by running bwrap, and a second thread that calls meanwhile waits
// for that run. The result, failure included, then stands until the process ends, so a changed
// system setting shows only after a restart.
std::expected<void, std::string> check_sandbox() {
  static const std::expected<void, std::string> result = []() -> std::expected<void, std::string> {
    gchar* bwrap = g_find_program_in_path("bwrap");
    if (!bwrap) {
      return std::unexpected(std::string(
          "the web view's sandbox needs bubblewrap (bwrap), which is not installed; install the bubblewrap package"));
    }
    // What the web process's sandbox needs: new namespaces of every kind
    // (a user namespace where the user has no privileges of its own).
    const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true", nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // Blocks until the trial command `true` has run in the new namespaces. Standard output is
    // dropped, and standard error is kept because it carries bwrap's own reason for a failure.
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                            nullptr, &err, &status, &error);
    // Freed only now, since argv[0] points into it.
    g_free(bwrap);
    std::string why = take_string(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // When the process could not be started, `status` says nothing, so the reason comes from the
    // GError instead of standard error.
    if (!ran) {
      why = error && error->message ? error->message : "bwrap could not be started";
      if (error) g_error_free(error);
    } else if (g_spawn_check_wait_status(status, nullptr)) {
      return {};
    }
    return std::unexpected(
        "the web view's sandbox cannot be set up here: bubblewrap cannot create namespaces (" +
        (why.empty() ? std::string("it failed") : why) +
        "). Allow unprivileged user namespaces (for example kernel.unprivileged_userns_clone=1 or a container "
        "that permits them) and start vantle again");
  }();
  return result;
}

// The C callbacks behind the signals and the scheme. Where one uses `data`, it is the ShellWindow
// that create() passed as a raw pointer, which is why the destructor disconnects the handlers
// before the object goes.
struct ShellWindow::Callbacks {
  static void scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const bool traced = startup::tracing();
    const double began = traced ? startup::ms_since_process_start() : 0;
    SchemeResponse r = serve(*self->options_.assets, method ? method : "GET",
                             webkit_uri_scheme_request_get_uri(request));
    if (traced) {
      // The time covers serve() and not the building of the response: a difference of 0.25 ms is
      // logged as 250 microseconds.
      startup::trace_log().trace(
          "scheme request",
          {{"at_ms", static_cast<std::int64_t>(began)},
           {"uri", webkit_uri_scheme_request_get_uri(request)},
           {"bytes", r.body.size()},
           {"served_us", static_cast<std::int64_t>((startup::ms_since_process_start() - began) * 1000)}});
    }
    if (r.status >= 400)
      log().debug("scheme answer", {{"uri", webkit_uri_scheme_request_get_uri(request)}, {"status", r.status}});
    // The body moves to the heap so that the GBytes can point at it without a copy; WebKit may
    // read it after this function returns, and the free function deletes it with the last
    // reference. Whatever needs r.body, like the trace above, has to come before this line.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the headers, so they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Every path settles the decision itself and returns TRUE, which keeps WebKit's default handling
  // from acting as well. Responses are handled first because the cast to a navigation decision
  // holds only for the other two types.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Something WebKit cannot show would become a download.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_text ? uri_text : "";
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // The user-gesture flag is passed along so that the verdict can tell a click from a navigation
    // the page began by itself.
    switch (judge_navigation(uri, new_window, webkit_navigation_action_is_user_gesture(action))) {
      case NavigationVerdict::allow: webkit_policy_decision_use(decision); return TRUE;
      // The view stays where it is and the address goes to the link opener. A failed opening is
      // only logged, and on_opened_outside is called in that case too, as it is when no opener is
      // set.
      case NavigationVerdict::open_outside:
        webkit_policy_decision_ignore(decision);
        if (self->options_.links) {
          if (auto opened = self->options_.links->open(uri); !opened) {
            log().warn("link not opened", {{"error", opened.error()}});
          }
        }
        if (self->on_opened_outside) self->on_opened_outside(uri);
        return TRUE;
      case NavigationVerdict::refuse: break;
    }
    webkit_policy_decision_ignore(decision);
    // The log tells that something was refused but leaves out the address, which goes to
    // on_refused.
    log().debug("navigation refused", {{"new_window", new_window}});
    if (self->on_refused) self->on_refused(uri);
    return TRUE;
  }

  // Returning null means no second web view is made, so even a new-window request that the policy
  // allowed opens nothing.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Denies each request the page makes, whatever it is for; TRUE marks it as handled, so no
  // default handler decides again.
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Connected to the context, so it also catches downloads that did not pass through
  // decide_policy.
  static void download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  // Drives `loaded_`, the gate that pump() checks. Events emitted between the start and the finish
  // of a load wait in the queue, and finishing sends them with a fresh retry count.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) startup::mark("page load committed");
    if (event == WEBKIT_LOAD_STARTED) {
      startup::mark("page load started");
      const char* uri = webkit_web_view_get_uri(self->view_);
      log().debug("page load started", {{"uri", uri ? uri : ""}});
      self->loaded_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      startup::mark("page load finished");
      self->loaded_ = true;
      self->retries_ = 0;
      self->pump();
    }
  }

  static void terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    // A crashed web process leaves a blank window; the page itself holds
    // nothing that a fresh load does not bring back. A page that keeps
    // crashing its process is not loaded again and again.
    const auto now = std::chrono::steady_clock::now();
    // The minute runs from the first crash counted, not from the latest. A crash after it has
    // passed starts a new minute and counts as the first.
    if (now - self->crash_window_start_ > std::chrono::minutes(1)) {
      self->crash_window_start_ = now;
      self->crashes_ = 0;
    }
    // With crashes at 0, 10, 20 and 30 seconds, the first three reload the page and the fourth,
    // counted as 4, leaves it as it is.
    if (++self->crashes_ > 3) {
      log().error("web process keeps ending; not reloading", {{"reason", static_cast<int>(reason)}});
      return;
    }
    log().warn("web process ended; reloading the page", {{"reason", static_cast<int>(reason)}});
    webkit_web_view_reload(view);
  }

  // Turns a posted {cmd, args} object into an Invoke. TRUE on every path tells WebKit that the
  // reply is taken care of, either here or later through PageReply.
  static gboolean message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    // The signal does not say which frame sent the message; only the page of
    // our own origin ever gets an answer (mail frames run no script).
    if (!is_own_page(webkit_web_view_get_uri(self->view_))) {
      webkit_script_message_reply_return_error_message(reply, "commands are only answered for the application's page");
      return TRUE;
    }
    // These stand when the message leaves the fields out: absent arguments become "{}", while a
    // message that is no object, or a `cmd` that is no string, leaves the name empty and is
    // refused below.
    std::string cmd;
    std::string args = "{}";
    if (jsc_value_is_object(message)) {
      JSCValue* c = jsc_value_object_get_property(message, "cmd");
      if (jsc_value_is_string(c)) cmd = take_string(jsc_value_to_string(c));
      g_object_unref(c);
      JSCValue* a = jsc_value_object_get_property(message, "args");
      // Only a missing value keeps the default; an explicit null is passed on as the text "null".
      if (!jsc_value_is_undefined(a)) {
        char* json = jsc_value_to_json(a, 0);
        // A value that JSON cannot express gives null. This return skips the common unref below,
        // so it releases the property itself.
        if (!json) {
          g_object_unref(a);
          webkit_script_message_reply_return_error_message(reply, "the command's arguments are not JSON");
          return TRUE;
        }
        args = take_string(json);
      }
      g_object_unref(a);
    }
    if (cmd.empty()) {
      webkit_script_message_reply_return_error_message(reply, "a command call needs the command's name");
      return TRUE;
    }
    // Shared because PageReply can only be moved, while the reply function may be copied. The
    // destructor's error answer is sent when the last copy goes without having been called.
    auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
    Invoke invoke{std::move(cmd), std::move(args),
                  [page](InvokeAnswer answer) mutable { page->send(std::move(answer)); }};
    if (self->options_.on_invoke) {
      // The handler takes the whole Invoke and may answer after this function returns, from
      // another thread too, since send() posts to the main thread.
      self->options_.on_invoke(std::move(invoke));
    } else {
      invoke.reply(std::unexpected("Command " + invoke.cmd + " not found"));
    }
    return TRUE;
  }

  // GTK reports positions in logical pixels; the page wants the window's
  // physical ones.
  static void remember(ShellWindow* self, GtkWidget* widget, int x, int y) {
    // At a scale factor of 2, a pointer at 100,40 is stored as 200,80. The position is kept
    // because the leave signal brings none, and the drop event reuses the one from drag_drop.
    int scale = gtk_widget_get_scale_factor(widget);
    self->drag_x_ = x * scale;
    self->drag_y_ = y * scale;
  }

  // The first motion of a file drag is reported as "enter" and later ones as "over". Returning
  // TRUE keeps the drag from WebKit's own handler, so the status call here has to accept it.
  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (!carries_files(context)) return FALSE;  // a drag inside the page stays the page's
    remember(self, widget, x, y);
    self->emit(self->file_drag_ ? "drag://over" : "drag://enter", drag_payload(self->drag_x_, self->drag_y_));
    // Set after the event is sent, because the choice between "enter" and "over" reads the old
    // value.
    self->file_drag_ = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (!self->file_drag_) return;
    // This signal has no return value with which to claim it, so its emission is stopped by name
    // to keep WebKit from seeing the leave of a drag it was not shown.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also leaves just before a drop; only a leave without one is one.
    std::weak_ptr<ShellWindow*> weak = self->alive_;
    // Putting the decision off lets a drop that follows directly set `dropping_` first. If the
    // drop has even finished by then, `file_drag_` is already false, and no leave is sent in that
    // case either.
    post_to_main([weak] {
      auto alive = weak.lock();
      if (!alive) return;
      ShellWindow* w = *alive;
      if (w->dropping_ || !w->file_drag_) return;
      w->file_drag_ = false;
      w->emit("drag://leave", drag_payload(w->drag_x_, w->drag_y_));
    });
  }

  // Only asks for the file list; drag_data sends the event and ends the drag once the list
  // arrives.
  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (!carries_files(context)) return FALSE;
    remember(self, widget, x, y);
    // Set before the request, because drag_data passes over any data that arrives while this is
    // false.
    self->dropping_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                        guint time, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    // Data that this window did not ask for belongs to a drag inside the page and goes on to
    // WebKit.
    if (!self->dropping_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    gint length = gtk_selection_data_get_length(selection);
    std::vector<std::string> paths;
    // With empty or unreadable data the list stays empty, yet the drop is still reported, so the
    // page learns that the drag is over.
    if (bytes && length > 0) paths = paths_of_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
    self->emit("drag://drop", drag_payload(self->drag_x_, self->drag_y_, &paths));
    // Reports success without asking the source to delete its files: the drop is a copy, as
    // drag_motion announced.
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->dropping_ = false;
    self->file_drag_ = false;
  }

  // Runs when the window is closed from outside this class. Clearing both pointers turns show(),
  // present() and pump() into no-ops and keeps the destructor from touching dead widgets. The
  // destructor disconnects this handler before destroying the window, so on_closed is not called
  // from there.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->options_.on_closed) self->options_.on_closed();
  }
};

// Builds from the inside out: folders, context, message channel, view, window, and the page load
// last. An early return after the object exists leaves the clean-up to its destructor, which copes
// with parts not yet made.
std::expected<std::unique_ptr<ShellWindow>, std::string> ShellWindow::create(ShellOptions options) {
  const auto data_dir = options.profile_dir / "webview" / "data";
  const auto cache_dir = options.profile_dir / "webview" / "cache";
  for (const auto& dir : {data_dir, cache_dir}) {
    if (auto made = platform::create_private_folder(dir); !made) {
      return std::unexpected("cannot create " + dir.string() + ": " + made.error().message());
    }
  }
  // The callbacks keep this heap address, which stays the same when the unique_ptr is returned to
  // the caller.
  std::unique_ptr<ShellWindow> self(new ShellWindow(std::move(options)));
  const bool dev = self->options_.developer_tools;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  self->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Has to be set before the context starts its first web process; WebKit does not allow a change
  // afterwards.
  webkit_web_context_set_sandbox_enabled(self->context_, TRUE);
  webkit_web_context_set_cache_model(self->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(self->context_, "vantle", &Callbacks::scheme, self.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(self->context_),
                                                        "vantle");
  g_signal_connect(self->context_, "download-started", G_CALLBACK(&Callbacks::download), self.get());
  g_signal_connect(self->context_, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup::mark("web process starting"); }), nullptr);

  self->content_ = webkit_user_content_manager_new();
  // The name has to match the "::ipc" detail of the signal connected next, or no command from the
  // page would reach message().
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, "ipc", nullptr);
  g_signal_connect(self->content_, "script-message-with-reply-received::ipc", G_CALLBACK(&Callbacks::message),
                   self.get());

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", dev ? TRUE : FALSE,
      "enable-write-console-messages-to-stdout", dev ? TRUE : FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-html5-local-storage", TRUE, "enable-html5-database",
      FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (!gpu_compositing_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    startup::mark("compositing off: no GPU");
  }
  const std::string csp(kContentSecurityPolicy);
  // The context, the content manager and the default policy are construct-only properties, so they
  // have to be given here and cannot be set on the finished view.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                             "user-content-manager", self->content_, "settings", settings,
                                             "default-content-security-policy", csp.c_str(), nullptr));
  g_object_unref(settings);
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&Callbacks::decide_policy), self.get());
  g_signal_connect(self->view_, "create", G_CALLBACK(&Callbacks::create), self.get());
  g_signal_connect(self->view_, "permission-request", G_CALLBACK(&Callbacks::permission), self.get());
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(&Callbacks::load_changed), self.get());
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(&Callbacks::terminated), self.get());
  g_signal_connect(self->view_, "drag-motion", G_CALLBACK(&Callbacks::drag_motion), self.get());
  g_signal_connect(self->view_, "drag-leave", G_CALLBACK(&Callbacks::drag_leave), self.get());
  g_signal_connect(self->view_, "drag-drop", G_CALLBACK(&Callbacks::drag_drop), self.get());
  g_signal_connect(self->view_, "drag-data-received", G_CALLBACK(&Callbacks::drag_data), self.get());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window_), "vantle");
  gtk_window_set_default_size(GTK_WINDOW(self->window_), 1280, 800);
  GdkGeometry hints{};
  hints.min_width = 900;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Painted from the start in the background the page last showed (its
  // theme's), so the window does not show GTK's own light grey, nor the web
  // view its white, until the page has drawn.
  {
    const Rgb colour = stored_window_background(self->options_.profile_dir);
    // GDK wants fractions: a channel of 0x1c, which is 28, becomes about 0.11. The same colour
    // goes to the window as a CSS rule such as "window { background-color: #1c1b18; }".
    const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
    webkit_web_view_set_background_color(self->view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + hex_rgb(colour) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(self->window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  // The window takes over the view's floating reference, so the view dies with it and the
  // destructor releases no reference of its own for view_.
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  g_signal_connect(self->window_, "destroy", G_CALLBACK(&Callbacks::destroyed), self.get());

  // Loading the page starts the web process, which never runs without its
  // sandbox. The check (a bwrap run) may have been started on a thread of
  // its own while the window was made; this waits for its answer.
  if (auto sandbox = check_sandbox(); !sandbox) return std::unexpected(sandbox.error());
  startup::mark("sandbox checked");
  // Comes after all handlers are connected, so the first navigation and its scheme requests
  // already pass through them. The window itself stays hidden until show().
  webkit_web_view_load_uri(self->view_, self->options_.start_url.c_str());
  return self;
}

// Handlers are disconnected before anything is destroyed, so no callback runs on a half-dismantled
// object. The content manager and the context hold references of their own and are released even
// when the user closed the window earlier. Posted tasks and pending script results find the window
// gone through `alive_`.
ShellWindow::~ShellWindow() {
  if (retry_source_) g_source_remove(retry_source_);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
}

void ShellWindow::show() {
  if (window_) gtk_widget_show_all(window_);
}

void ShellWindow::present() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

// Queues the event and tries to send it at once; order is kept because pump() takes only from the
// front. It touches the view, so it belongs on the main thread; other threads go through
// event_sink().
void ShellWindow::emit(std::string_view name, std::string payload_json) {
  pending_.push_back(event_script(name, payload_json));
  pump();
}

// The returned function may outlive the window and be called from any thread. The weak pointer is
// looked at only on the main thread, where a successful lock shows that the window still exists
// but does not keep it alive; events for a vanished window are dropped.
std::function<void(std::string, std::string)> ShellWindow::event_sink() const {
  std::weak_ptr<ShellWindow*> weak = alive_;
  return [weak](std::string name, std::string payload) {
    post_to_main([weak, name = std::move(name), payload = std::move(payload)]() mutable {
      if (auto alive = weak.lock()) (*alive)->emit(name, std::move(payload));
    });
  };
}

// Sends one event at a time. It does nothing while a script is running, a retry is waiting, the
// page is loading or the window is closed; the end of each of the first three calls it again.
void ShellWindow::pump() {
  if (!view_ || !loaded_ || in_flight_ || retry_source_ || pending_.empty()) return;
  in_flight_ = true;
  std::string_view call = pending_.front();
  // The call becomes part of an expression, where a semicolon would be a syntax error: "f(1);"
  // turns into "(f(1), true)". The script yields true once the page's function was called and
  // false while it does not exist yet.
  if (!call.empty() && call.back() == ';') call.remove_suffix(1);
  const std::string script = "typeof __vantleEvent === 'function' ? (" + std::string(call) + ", true) : false";
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, "vantle://app/native-event", nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the heap copy made for this callback, so it is freed on every return.
        std::unique_ptr<std::weak_ptr<ShellWindow*>> weak(static_cast<std::weak_ptr<ShellWindow*>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool taken = true;  // a page function that throws has still had its event
        if (value) {
          taken = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          g_object_unref(value);
        } else {
          log().debug("event handler failed", {{"error", error ? error->message : "unknown"}});
        }
        if (error) g_error_free(error);
        // Checked after the result has been collected and freed, so nothing leaks when the window
        // went away while the script ran.
        auto alive = weak->lock();
        if (!alive) return;
        ShellWindow* self = *alive;
        self->in_flight_ = false;
        if (taken) {
          self->retries_ = 0;
          // The event leaves the queue only now that the page has had it; one that was not taken
          // stays in front for the next try.
          if (!self->pending_.empty()) self->pending_.pop_front();
          self->pump();
          return;
        }
        // About 10 s for the page to define its event function; a page that
        // never does cannot take events, and they would only pile up.
        if (++self->retries_ > 400) {
          log().warn("the page takes no events; dropping them", {{"dropped", self->pending_.size()}});
          self->pending_.clear();
          self->retries_ = 0;
          return;
        }
        // Waits once and then tries again. The callback clears `retry_source_` before calling
        // pump(), which would otherwise return at once, and the destructor would try to remove a
        // source that is gone. The weak pointer is deleted with the source, whether it fired or
        // was removed.
        self->retry_source_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, 25,
            +[](gpointer d) -> gboolean {
              auto* w = static_cast<std::weak_ptr<ShellWindow*>*>(d);
              if (auto a = w->lock()) {
                (*a)->retry_source_ = 0;
                (*a)->pump();
              }
              return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<ShellWindow*>(self->alive_),
            +[](gpointer d) { delete static_cast<std::weak_ptr<ShellWindow*>*>(d); });
      },
      new std::weak_ptr<ShellWindow*>(alive_));
}

}  // namespace vantle::desktop
