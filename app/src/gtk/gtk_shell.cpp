/*
 * Implements the Linux desktop shell on GTK and WebKitGTK: create_main_window sets up a web
 * context with its own storage folder, serves the page from embedded files under the custom
 * scheme, injects the bridge script and builds the window around one web view. Page calls arrive
 * through the script message handler and are checked against the window, origin and command list.
 * They are answered through a shared PendingReply that the application may complete from any
 * thread via the main dispatcher. Events, the tray, URL opening and window requests run on the
 * main thread; static callbacks get the shell as user data and share window_ and view_, which
 * on_destroy clears.
 */
#include "gtk_shell.hpp"

#include <libsoup/soup.h>

#include <cerrno>
#include <cstdio>

#include "assets.hpp"
#include "bridge.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "tray.hpp"
#include "url_opener.hpp"

namespace corvane::gtk {

namespace {

// Compares at most prefix.size() characters; a shorter s gives a shorter substring and so no
// match.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string page_prefix() {
  return std::string(kPageOrigin) + "/";
}

// An answer the page is waiting for, kept until the application replies from
// whichever thread; WebKit's objects are only touched on the main thread.
struct PendingReply {
  // Holds its own reference, taken in handle_page_message and released in the destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& text) {
    // The flag turns a second answer into a no-op, e.g. a late reply from the application after an
    // error reply was already given.
    if (answered) return;
    answered = true;
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  // The last shared_ptr may be dropped on any thread, so the unrefs go through an idle source; its
  // destroy notify deletes the Refs box once the source is removed.
  ~PendingReply() {
    // Dropping the reply unanswered rejects the page's promise; do it on the main loop.
    struct Refs {
      WebKitScriptMessageReply* r;
      JSCContext* c;
    };
    auto* refs = new Refs{reply, context};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* x = static_cast<Refs*>(p);
          webkit_script_message_reply_unref(x->r);
          g_object_unref(x->c);
          return G_SOURCE_REMOVE;
        },
        refs, [](gpointer p) { delete static_cast<Refs*>(p); });
  }
};

// Finishes a request with a fixed text body and the given status; sizeof body - 1 drops the
// terminating NUL, giving 9 bytes, and the static data needs no free function.
void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  static const char body[] = "not found";
  GInputStream* s = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, sizeof body - 1);
  webkit_uri_scheme_response_set_status(resp, status, reason);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(s);
}

}  // namespace

struct GtkShell::Tray {
  std::unique_ptr<StatusNotifierTray> icon;
};

GtkShell::GtkShell(GtkApplication* app, const AppConfig& config, ShellOptions options)
    : DesktopShell(config.identifier), app_(app), config_(config), options_(options) {}

// main_ is stopped before the tray and the window are torn down; destroying the window runs
// on_destroy, which clears window_ and view_, and the context is released last, after the view
// that uses it.
GtkShell::~GtkShell() {
  main_.stop();
  tray_.reset();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_) g_object_unref(context_);
}

void GtkShell::set_handlers(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
}

Result<void> GtkShell::create_main_window() {
  const WindowConfig& w = config_.window;

  // The web view keeps its storage (the page's theme choice) in a folder of its own
  // below the application's local data folder.
  auto local = platform::local_data_folder();
  if (!local) return shell_error("cannot find the local application data folder");
  std::filesystem::path base = *local / config_.identifier / "webview";
  // Creates missing parents too; the mode affects only folders made by this call.
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0) {
    return shell_error("cannot create " + base.string() + ": " + g_strerror(errno));
  }
  // WebKit makes its own folders 0755 and its files 0644 in there, and an older build
  // may have left the folders open: all of it becomes the user's alone. Best effort.
  (void)platform::restrict_to_owner(*local / config_.identifier);
  std::string data_dir = (base / "data").string(), cache_dir = (base / "cache").string();
  // Data and cache go to separate subfolders of base; the context takes its own reference to the
  // manager, so the local one is dropped right after.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const std::string scheme(kScheme);
  // Every request for the scheme goes to on_scheme_request with this shell as data; registering
  // the scheme as secure lets its pages count as a secure context.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request,
                                         this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), scheme.c_str());
  // Automation is opt-in: only with the option are driver sessions allowed and the view marked as
  // controlled by automation.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = page_prefix() + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string script(bridge_script());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  const std::string handler(kMessageHandler);
  // The signal detail limits the callback to messages posted to this handler name; it is connected
  // before the handler is registered, so the first message already finds on_script_message.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);

  // Developer extras follow the devtools option; the page may not open windows by script, reach
  // file URLs or navigate by gestures.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", options_.devtools ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  // The view holds the content manager and the settings once built, so the local references are
  // released.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::on_view_close), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&GtkShell::on_web_process_terminated), this);

  // The default icon list comes first, so the window picks it up when it is made.
  GList* icons = nullptr;
  // The list only borrows the pixbufs owned by config_; only its cells are freed, and GTK keeps
  // its own references to the images.
  for (const PixbufPtr& p : config_.icons) icons = g_list_append(icons, p.get());
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  // The label names the widget and the window role; page_is_ours matches the same label against
  // the capability pattern.
  gtk_widget_set_name(GTK_WIDGET(window_), w.label.c_str());
  gtk_window_set_role(window_, w.label.c_str());
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  // Only the minimum size is set, and the hints apply to the window itself rather than to a child
  // widget.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_deletable(window_, w.closable);
  gtk_window_set_decorated(window_, w.decorations);
  gtk_window_set_accept_focus(window_, w.focus);
  gtk_window_set_focus_on_map(window_, w.focus);
  gtk_window_set_keep_above(window_, w.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, w.skip_taskbar);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + w.entry).c_str());
  if (w.maximised) gtk_window_maximize(window_);
  if (w.fullscreen) gtk_window_fullscreen(window_);
  // With visible off, the window is built but not shown; carry_out can show it later.
  if (w.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

// ---- page: served files, navigation, bridge ----

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file =
      starts_with(uri, page_prefix()) && path ? find_page_file(path) : nullptr;
  if (!file) return finish_with_status(request, 404, "Not Found");
  auto bytes = file_contents(*file);
  if (!bytes) return finish_with_status(request, 500, "Internal Server Error");

  const gsize size = bytes->size();
  // The embedded bytes are copied into a GBytes that owns them, so the stream does not depend on
  // the lifetime of bytes.
  GBytes* body = g_bytes_new_take(g_memdup2(bytes->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  // The headers repeat the content type and add the content security policy, the latter only on
  // the entry document; other files such as scripts and styles are served without it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (file->path == self->config_.window.entry) {
    soup_message_headers_append(headers, "Content-Security-Policy", self->config_.csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(body);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // Navigation inside the page origin is allowed and any other target is ignored, http links
  // included; returning TRUE marks the decision as taken.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows our page and nothing else: no remote content.
    if (uri && starts_with(uri, page_prefix())) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // New-window requests are dropped; other decision types, such as responses, return FALSE and get
  // WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A call is accepted only while the window and view exist, while the view shows a URI under the
// page origin (when local_content_only is set), and while the window's label matches the
// capability pattern.
bool GtkShell::page_is_ours() const {
  if (!view_ || !window_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  if (config_.capability.local_content_only && !(uri && starts_with(uri, page_prefix()))) {
    return false;
  }
  return config_.capability.matches_window(config_.window.label);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShell*>(self)->handle_page_message(value, reply);
  // TRUE tells WebKit the reply will be given by the shell, now or later.
  return TRUE;
}

void GtkShell::handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and the JS context each get an extra reference owned by PendingReply, so an answer
  // can come after this handler returns.
  auto pending =
      std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  // Answers right away on this, the main thread; it serves each rejection made before the
  // application is involved.
  auto answer_now = [&](bool ok, std::string_view text) { pending->answer(reply_text(ok, text)); };

  if (!page_is_ours())
    return answer_now(false, "calls are accepted only from the main window's page");
  if (!jsc_value_is_string(value)) return answer_now(false, "invalid call: not a text");
  gchar* raw = jsc_value_to_string(value);
  // A failed conversion is parsed as an empty text.
  auto call = parse_page_call(raw ? raw : "");
  g_free(raw);
  if (!call) return answer_now(false, call.error().text());
  // Only the program's own commands reach the application; there is nothing else the
  // page may call.
  if (!is_command(call->name)) return answer_now(false, not_found_text(call->name));
  if (!handlers_.invoke) return answer_now(false, "the application is not ready");

  // The application may call reply_fn from any thread; the reply text is built there, but
  // answering is posted to the main loop, and the captured shared_ptr keeps the PendingReply alive
  // until then.
  auto reply_fn = [this, pending](bool ok, std::string text) {
    main_.post([pending, r = reply_text(ok, text)] { pending->answer(r); });
  };
  // A false return yields the not-found reply; because every answer runs on the main thread, the
  // answered flag lets only the first one, this or one the handler posted, reach the page.
  if (!handlers_.invoke(call->name, call->args_json, reply_fn)) {
    answer_now(false, not_found_text(call->name));
  }
}

// ---- automation (WebDriver) ----

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config_.package_name.c_str());
  // The session reports the configured package name with a fixed version of 0.1.0.
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view),
                   self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // The driver works on the real window: it gets the one web view there is.
  return static_cast<GtkShell*>(self)->view_;
}

// ---- window ----

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // With no close handler the window closes normally; otherwise a false from the handler keeps it
  // open, because returning TRUE from delete-event stops the close.
  if (!self->handlers_.close_requested) return FALSE;
  return self->handlers_.close_requested() ? FALSE : TRUE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Cleared so that later work, such as emit or the idle reload, sees that the window and the view
  // are gone.
  self->window_ = nullptr;
  self->view_ = nullptr;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer data) {
  // A close asked for by the page or a driver goes through the same guard as the
  // window's close button.
  auto* self = static_cast<GtkShell*>(data);
  if (self->window_) gtk_window_close(self->window_);
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // We never end it ourselves; should that change, such an end is meant.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Any reason other than the memory limit is reported as a crash.
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  // Without a web process the window keeps its last picture and takes no input: a new
  // load starts a new process, and the page asks for a fresh snapshot as at start.
  if (self->reload_guard_.should_reload(ReloadGuard::Clock::now())) {
    std::fprintf(stderr, "corvane-connect: the page's web process %s; loading the page again\n",
                 why);
    // Once WebKit is done with the ended process: a load started from inside its
    // handler can be lost in the clean-up that follows it.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          if (shell->view_) {
            webkit_web_view_load_uri(
                shell->view_, (std::string(kPageOrigin) + shell->config_.window.entry).c_str());
          }
          return G_SOURCE_REMOVE;
        },
        self);
  } else {
    std::fprintf(
        stderr,
        "corvane-connect: the page's web process %s again, %zu times within %lld s; "
        "the page is not loaded again (the relay and the tray go on)\n",
        why, ReloadGuard::kLimit,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(ReloadGuard::kWindow).count()));
  }
}

void GtkShell::carry_out(WindowRequest request) {
  switch (request) {
    case WindowRequest::show:
      gtk_widget_show(GTK_WIDGET(window_));
      break;
    case WindowRequest::unminimize:
      gtk_window_deiconify(window_);
      break;
    case WindowRequest::focus:
      // Focusing presents the window and, once it has a native GDK window, asks GDK to focus that
      // as well.
      gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
      if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_))) {
        gdk_window_focus(g, GDK_CURRENT_TIME);
      }
      break;
    case WindowRequest::hide:
      gtk_widget_hide(GTK_WIDGET(window_));
      break;
  }
}

Result<void> GtkShell::emit(std::string_view event, std::string payload_json) {
  // The script is built on the calling thread, so a bad payload fails before anything is posted;
  // only the evaluation runs on the main thread, where view_ is checked.
  auto script = emit_script(event, payload_json);
  if (!script) return script.error();
  return on_main([&]() -> Result<void> {
    if (!view_) return shell_error("cannot send the event: the main window no longer exists");
    webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

// ---- tray ----

bool GtkShell::has_app_icon() {
  return !config_.icons.empty();
}

Result<void> GtkShell::create_tray(const TrayMenu& menu) {
  return on_main([&]() -> Result<void> {
    // Fails early without icons, just as has_app_icon reports false.
    if (config_.icons.empty()) return shell_error("no app icon");
    GError* gerr = nullptr;
    // The tray talks over the session bus, fetched synchronously; the local reference is dropped
    // once create has returned.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
    if (!bus) {
      std::string why = gerr ? gerr->message : "unknown error";
      if (gerr) g_error_free(gerr);
      return shell_error("cannot create the tray icon: " + why);
    }
    // The tray gets borrowed pointers in the same smallest-first order; config_ keeps ownership of
    // the images.
    std::vector<GdkPixbuf*> icons;
    for (const PixbufPtr& p : config_.icons) icons.push_back(p.get());
    StatusNotifierTray::Callbacks cb;
    // The handlers are in place once the set-up step has returned; nothing reaches the
    // application before that.
    cb.on_menu = [this](std::string id) {
      if (handlers_.tray_menu) handlers_.tray_menu(id);
    };
    cb.on_activate = [this] {
      // The host's primary activation is the left click, reported when released.
      if (handlers_.tray_icon) {
        handlers_.tray_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::left,
                             TrayIconEvent::ButtonState::up});
      }
    };
    Error err;
    // On failure create returns null and fills err, which becomes the result.
    auto icon = StatusNotifierTray::create(bus, std::move(icons), menu, std::move(cb), &err);
    g_object_unref(bus);
    if (!icon) return err;
    tray_ = std::make_unique<Tray>(Tray{std::move(icon)});
    return {};
  });
}

Result<void> GtkShell::set_tray_menu(const TrayMenu& menu) {
  return on_main([&]() -> Result<void> {
    // Works only after create_tray has succeeded.
    if (!tray_) return shell_error("there is no tray icon main");
    tray_->icon->set_menu(menu);
    return {};
  });
}

// ---- the rest ----

Result<void> GtkShell::open_url(const std::string& url) {
  // The URL is opened on the main thread.
  return on_main([&] { return open_web_address(url); });
}

void GtkShell::end_main_loop() {
  // Quits the GApplication, which ends its main loop.
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace corvane::gtk
