#include "host_gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "app/state.h"
#include "base/context.h"
#include "base/json_depth.h"
#include "host_gtk/frame_rules.h"
#include "host_gtk/host_hooks.h"
#include "host_gtk/window_frame.h"
#include "host_gtk/worker_pool.h"
#include "page_assets/page_assets.h"

namespace quorvel::host_gtk {

namespace {

constexpr const char* kScheme = "quorvel";
constexpr const char* kPageOrigin = "quorvel://app";
constexpr const char* kPageURL = "quorvel://app/";
// The documents that get the bridge: our page's, and no other the window
// may show (blank documents, the login's reCAPTCHA).
constexpr const char* kBridgeDocuments[] = {"quorvel://app/*", nullptr};
constexpr const char* kMessageChannel = "quorvel";
constexpr unsigned kCallThreads = 8;

// Runs `fn` on the window's thread, in the order of posting.
template <typename F>
void postToMain(F fn) {
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<F*>(p); });
}

// 32 random hex digits from the system's random source.
std::string randomKey() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Documents the window itself may load: the page, blank frames, and the
// login's reCAPTCHA frames.
bool isAllowedInWindow(const char* uri) {
  static constexpr const char* kAllowed[] = {
      "quorvel://app/",
      "https://www.google.com/recaptcha/",
      "https://www.recaptcha.net/recaptcha/",
  };
  if (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0) return true;
  for (const char* prefix : kAllowed) {
    if (g_str_has_prefix(uri, prefix)) return true;
  }
  return false;
}

// Once quitting has begun, the next SIGINT, SIGTERM or SIGHUP ends the
// process at once: the user asked twice and will not wait for the
// publications to shut down. Async-signal-safe, unlike GLib's handling,
// which needs the main loop.
extern "C" void exitAtOnce(int sig) {
  _exit(128 + sig);
}

void armExitOnNextSignal() {
  struct sigaction action {};
  action.sa_handler = exitAtOnce;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool isWebURL(const char* url) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok =
      scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host && *host;
  g_uri_unref(uri);
  return ok;
}

}  // namespace

void WindowStateSink::emitDesktopState(const app::DesktopState& state) {
  std::string json = app::toJSON(state);
  std::lock_guard lock(mu_);
  if (deliver_) deliver_(std::move(json));
}

// One window host for the life of run(). Everything here runs on the window's
// thread except the bound calls, which run on `pool_` and come back through
// postToMain.
class Host final : private WindowControl {
 public:
  Host(std::shared_ptr<app::App> app, std::shared_ptr<WindowStateSink> sink, const Options& opts)
      : app_(std::move(app)),
        sink_(std::move(sink)),
        hooks_(opts.hooks),
        onStopping_(opts.onStopping),
        ctx_(Context::withCancel(Context::background())),
        bridgeKey_(randomKey()) {}

  Status run();

 private:
  struct Call {
    Host* host;
    std::string name;
    std::string args;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  static void onActivate(GtkApplication*, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onSignal(gpointer self);

  void createWindow();
  void handleMessage(const nlohmann::json& msg, WebKitScriptMessageReply* reply, JSCContext* js);
  void startCall(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js);
  static void finishCall(Call* call, const Result<std::string>& result);
  void deliverEvent(const char* name, const std::string& json);
  void openURL(const std::string& url);
  void quit() override;
  void finishQuit();
  void report(HostEvent what) {
    if (hooks_) hooks_->event(what);
  }

  WebKitWebView* view() override { return view_; }
  std::optional<nativeRect> windowRect() override {
    if (!window_) return std::nullopt;
    return frame_.windowRect();
  }

  std::shared_ptr<app::App> app_;
  std::shared_ptr<WindowStateSink> sink_;
  std::shared_ptr<HostHooks> hooks_;
  std::function<void()> onStopping_;
  ContextWithCancel ctx_;
  const std::string bridgeKey_;
  WorkerPool* pool_ = nullptr;  // alive while the application runs
  std::atomic<bool> callsStopped_{false};

  GtkApplication* gapp_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowFrame frame_;
  bool quitting_ = false;
  std::thread shutdown_;  // App's shutdown, off the window's thread
  int pageRestarts_ = 0;
};

Status Host::run() {
  // Without a display there is nothing to show; say so before anything else
  // starts, and point at the browser host.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(
        Err::New("cannot open a display: no graphical desktop session was found (start the program with --web to "
                 "serve the window to a browser)"));
  }

  gapp_ = gtk_application_new(ApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gapp_, "activate", G_CALLBACK(onActivate), this);
  // A hang-up (the terminal or the session going away) ends the program
  // like a request to terminate.
  const guint signalSources[] = {g_unix_signal_add(SIGINT, onSignal, this), g_unix_signal_add(SIGTERM, onSignal, this),
                                 g_unix_signal_add(SIGHUP, onSignal, this)};
  if (hooks_) hooks_->attach(*this);

  WorkerPool pool(kCallThreads);
  pool_ = &pool;

  // Only the program's name: our own flags are not the toolkit's business.
  char progName[] = "quorvel-port-relay";
  char* argv[] = {progName, nullptr};
  const int status = g_application_run(G_APPLICATION(gapp_), 1, argv);
  if (shutdown_.joinable()) shutdown_.join();

  // The window is gone. Stop the events, let running calls end (the host
  // context's cancellation cuts their network waits short) and answer the
  // calls that never started.
  {
    std::lock_guard lock(sink_->mu_);
    sink_->deliver_ = nullptr;
  }
  ctx_.cancel();
  callsStopped_ = true;
  for (auto& job : pool.stop()) job();
  pool_ = nullptr;
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  if (hooks_) hooks_->detach();
  for (guint source : signalSources) g_source_remove(source);
  g_object_unref(gapp_);
  gapp_ = nullptr;
  if (status != 0) return fail(Err::New("the window host ended with status " + std::to_string(status)));
  return {};
}

void Host::onActivate(GtkApplication*, gpointer self) {
  auto* h = static_cast<Host*>(self);
  if (h->quitting_) return;  // the window is hidden for good
  if (h->window_) {
    // A second launch: bring the running window forward.
    h->report(HostEvent::Activate);
    gtk_window_present(h->window_);
    return;
  }
  h->createWindow();
}

void Host::createWindow() {
  GtkWidget* win = gtk_application_window_new(gapp_);
  window_ = GTK_WINDOW(win);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(window_, WindowClass, WindowClass);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(window_, WindowTitle);
  gtk_window_set_icon_name(window_, ApplicationId);  // installed with the desktop entry
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, InitialWindowWidth, InitialWindowHeight);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #020711; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // The page is served from our own scheme, registered as secure (so the
  // page is a secure context, as its clipboard needs) and CORS-enabled (so
  // its module scripts load).
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The bridge goes into the top frame only, and only while it shows our
  // page, wrapped with this run's key: the message channel itself is
  // reachable from every document and frame, and only messages that carry
  // the key come from our bridge.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const auto* bridgeFile = page_assets::hostScript("gtk-bridge.js");
  const std::string bridge = "(function (bridgeKey) {\n" +
                             std::string(bridgeFile ? bridgeFile->body : std::string_view()) + "\n})(\"" + bridgeKey_ +
                             "\");";
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeDocuments, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr);

  GtkWidget* viewWidget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  view_ = WEBKIT_WEB_VIEW(viewWidget);
  const GdkRGBA background{2 / 255.0, 7 / 255.0, 17 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), this);
  gtk_container_add(GTK_CONTAINER(win), viewWidget);

  frame_.install(window_, viewWidget);

  // Events from App reach the page from here on.
  {
    std::lock_guard lock(sink_->mu_);
    sink_->deliver_ = [this](std::string json) {
      postToMain([this, json = std::move(json)] { deliverEvent(app::DesktopStateEvent, json); });
    };
  }

  app_->startup(ctx_.ctx);
  report(HostEvent::Startup);
  webkit_web_view_load_uri(view_, kPageURL);
  gtk_widget_show_all(win);
  gtk_window_present(window_);
}

void Host::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const page_assets::Asset* file = nullptr;
  // Only our own origin; the path is looked up among the embedded files.
  if (uri && g_str_has_prefix(uri, kPageOrigin) && (uri[strlen(kPageOrigin)] == '/')) {
    file = page_assets::find(webkit_uri_scheme_request_get_path(request));
  }
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->body.data(), gssize(file->body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(file->body.size()));
  const std::string type(file->contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page runs only its own files and the few outside ones it names.
  static const std::string policy = page_assets::contentSecurityPolicy();
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Host::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self) {
  auto* h = static_cast<Host*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows our page and nothing else. Frames may show blank
  // documents and the login's reCAPTCHA; everything else is refused, and a
  // link the user follows opens in the browser instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && isAllowedInWindow(uri)) return FALSE;
  if (uri && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
              webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)) {
    h->openURL(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Host::onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* h = static_cast<Host*>(self);
  if (ev != WEBKIT_LOAD_FINISHED || h->quitting_) return;
  h->app_->domReady(h->ctx_.ctx);
  h->report(HostEvent::DomReady);
}

gboolean Host::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* h = static_cast<Host*>(self);
  if (h->quitting_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  // The page's process died: show the page again rather than a blank window,
  // but only a few times, so a page that cannot run does not spin forever.
  if (++h->pageRestarts_ > 3) return FALSE;
  h->report(HostEvent::WebProcessRestarted);
  webkit_web_view_load_uri(view, kPageURL);
  return TRUE;
}

gboolean Host::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window from the desktop quits like the page's close button;
  // the window hides at once and goes when App has shut down.
  static_cast<Host*>(self)->quit();
  return TRUE;
}

gboolean Host::onSignal(gpointer self) {
  static_cast<Host*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

gboolean Host::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* h = static_cast<Host*>(self);
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json msg;
  // Nesting is bounded before parsing, as for every JSON from outside.
  if (text && jsonDepthWithin(text)) msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  auto key = msg.is_object() ? msg.find("key") : msg.end();
  if (!msg.is_object() || key == msg.end() || !key->is_string() || key->get<std::string>() != h->bridgeKey_) {
    webkit_script_message_reply_return_error_message(reply, "bad message");
    return TRUE;
  }
  h->handleMessage(msg, reply, jsc_value_get_context(value));
  return TRUE;
}

void Host::handleMessage(const nlohmann::json& msg, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto text = [&](const char* key) -> std::string {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = text("kind");
  if (kind == "call") {
    startCall(text("name"), text("args"), reply, js);
    return;
  }
  if (kind == "send") {
    const std::string body = text("text");
    if (body == "drag") {
      frame_.beginMoveFromPage();
    } else if (body.starts_with("resize:")) {
      frame_.beginResizeFromPage(hitForEdgeName(body.c_str() + 7));
    }
  } else if (kind == "window") {
    const std::string op = text("op");
    if (op == "minimise") {
      report(HostEvent::Minimise);
      gtk_window_iconify(window_);
    } else if (op == "open-url") {
      openURL(text("url"));
    } else if (op == "quit") {
      quit();
    }
  }
  JSCValue* none = jsc_value_new_null(js);
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
}

void Host::startCall(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js) {
  if (!pool_ || quitting_) {
    webkit_script_message_reply_return_error_message(reply, "the application is quitting");
    return;
  }
  auto* call = new Call{this, std::move(name), std::move(args), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(js))};
  const bool queued = pool_->post([call, app = app_, stopped = &callsStopped_] {
    // Calls still queued when the window went away are answered, not made.
    auto result = stopped->load() ? Result<std::string>(fail(Err::New("the application is quitting")))
                                  : app::callBound(*app, call->name, call->args);
    postToMain([call, result = std::move(result)] { finishCall(call, result); });
  });
  if (!queued) finishCall(call, fail(Err::New("the application is quitting")));
}

void Host::finishCall(Call* call, const Result<std::string>& result) {
  if (result) {
    JSCValue* v = jsc_value_new_string(call->js, result->c_str());
    webkit_script_message_reply_return_value(call->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(call->reply, result.error().text().c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->js);
  delete call;
}

void Host::deliverEvent(const char* name, const std::string& json) {
  if (!view_ || quitting_) return;
  // The state's JSON is a JavaScript expression as it stands.
  std::string script = "window.quorvelHost && window.quorvelHost.deliver(";
  script += nlohmann::json(name).dump();
  script += ", ";
  script += json;
  script += ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Host::openURL(const std::string& url) {
  // Only web addresses go to the browser: a page must not be able to start
  // other programs through other schemes.
  if (!isWebURL(url.c_str())) return;
  if (hooks_ && hooks_->openURL(url)) return;
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
          std::fprintf(stderr, "open browser: %s\n", err ? err->message : "failed");
          if (err) g_error_free(err);
        }
      },
      nullptr);
}

void Host::quit() {
  if (quitting_) return;
  quitting_ = true;
  armExitOnNextSignal();
  if (onStopping_) onStopping_();
  // App's shutdown stops the publications and waits for their threads,
  // which may take seconds: the window goes away now, and the main loop
  // keeps running (and the application alive) until the shutdown is done.
  g_application_hold(G_APPLICATION(gapp_));
  if (window_) {
    gtk_widget_hide(GTK_WIDGET(window_));
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));
  }
  shutdown_ = std::thread([this] {
    if (hooks_) hooks_->shutdownStarting();
    app_->shutdown();
    postToMain([this] { finishQuit(); });
  });
}

void Host::finishQuit() {
  report(HostEvent::Shutdown);
  if (window_) {
    GtkWidget* win = GTK_WIDGET(window_);
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(win);
  }
  g_application_release(G_APPLICATION(gapp_));
  g_application_quit(G_APPLICATION(gapp_));
}

Status run(std::shared_ptr<app::App> app, std::shared_ptr<WindowStateSink> sink, const Options& opts) {
  if (!app || !sink) return fail(Err::New("window host: no application"));
  Host host(std::move(app), std::move(sink), opts);
  return host.run();
}

bool presentRunningWindow() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // The running window's application object answers on the session bus
  // under our id, at the path derived from it. Calling it directly (rather
  // than registering an application of our own) never makes this process
  // the running instance, not even for a moment, so a window that starts
  // at the same time is not turned away. Nothing is started when no one
  // holds the name.
  std::string path = std::string("/") + ApplicationId;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  // The launch's startup notification, so that the desktop lets the running
  // window come to the front.
  if (const char* id = g_getenv("DESKTOP_STARTUP_ID"); id && g_utf8_validate(id, -1, nullptr)) {
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(id));
  }
  if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token && g_utf8_validate(token, -1, nullptr)) {
    g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token));
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, ApplicationId, path.c_str(), "org.freedesktop.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
  g_clear_error(&err);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quorvel::host_gtk
