#include "platform/app/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app/csp.h"
#include "platform/app/embedded_files.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace quvo::platform {

std::string embedded_page_url(const std::string& page) {
  std::string p = page;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p == "index.html") p.clear();
  return std::string(kAppOrigin) + "/" + p;
}

PageGuardStats& page_guard_stats() {
  static PageGuardStats stats;
  return stats;
}

std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, host_end);
}

namespace {

bool is_embedded(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

// What a frame inside a page may show: what the page's policy lets it frame. Not about:blank or
// about:srcdoc: WebKit does not say which frame a navigation is for, and the top frame can be
// navigated to either and would be left without the bridge (a frame starts out blank without
// navigating there).
bool frame_may_load(const std::string& policy, const char* uri) { return uri && csp_allows(policy, "frame-src", uri); }

// WebKit turns such a response into a download; its first word decides, as WebKit reads it.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view v(value);
  v = trim_ascii(v.substr(0, v.find(';')));
  return g_ascii_strncasecmp(v.data(), "attachment", v.size()) == 0 && v.size() == 10;
}

void end_download(WebKitDownload* download) {
  ++page_guard_stats().downloads;
  log_warn(platform_log_target("windows"), "refused a download");
  webkit_download_cancel(download);
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  // Cancelled at once, and again should WebKit still ask where to put it: it never picks a file.
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     g_signal_connect(download, "decide-destination",
                                      G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                                        webkit_download_cancel(d);
                                        return TRUE;
                                      }),
                                      nullptr);
                     end_download(download);
                   }),
                   nullptr);
}

namespace {

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(App& app, const WindowOptions& o) : app_(app), label_(o.label) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    if (o.min_width || o.min_height) {
      GdkGeometry g{};
      g.min_width = o.min_width;
      g.min_height = o.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window_, o.resizable);
    gtk_window_set_decorated(window_, o.decorations);
    gtk_window_set_keep_above(window_, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, o.skip_taskbar);
    gtk_window_set_focus_on_map(window_, o.focus);
    if (o.x && o.y) gtk_window_move(window_, *o.x, *o.y);
    else if (o.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    const GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    if (o.related) {
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", o.related->web_view(),
                                           "user-content-manager", ucm.get(), nullptr));
    } else {
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                           "user-content-manager", ucm.get(), nullptr));
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, app.config().devtools);
    // A window that cannot be resized takes its child's request as its size, so the view asks for it.
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), o.width, o.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show(GTK_WIDGET(view_));
  }

  ~GtkWebWindow() override {
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
  }

  void start(const WindowOptions& o) {
    load(o.url);
    if (o.visible) {
      if (o.focus) gtk_window_present(window_);
      else gtk_widget_show(GTK_WIDGET(window_));
    }
  }

  const std::string& label() const override { return label_; }
  GtkWindow* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }
  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool is_minimized() const override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
  }
  void unminimize() override { gtk_window_deiconify(window_); }
  void minimize() override { gtk_window_iconify(window_); }
  void focus() override { gtk_window_present(window_); }
  bool has_focus() const override { return gtk_window_is_active(window_); }
  void center() override {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    GdkRectangle area{0, 0, 1280, 800};
    if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default())) gdk_monitor_get_workarea(m, &area);
    else if (GdkMonitor* m0 = gdk_display_get_monitor(gdk_display_get_default(), 0))
      gdk_monitor_get_workarea(m0, &area);
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
  void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
  bool is_maximized() const override { return gtk_window_is_maximized(window_); }
  void maximize() override { gtk_window_maximize(window_); }
  bool is_fullscreen() const override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
  }
  void set_fullscreen(bool on) override {
    if (on) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
  }
  bool is_decorated() const override { return gtk_window_get_decorated(window_); }
  void set_decorations(bool on) override { gtk_window_set_decorated(window_, on); }
  void close() override {
    WindowEvent event{WindowEventKind::CloseRequested};
    app_.dispatch_window_event(*this, event);
    if (!event.prevent_close) destroy();
  }
  void destroy() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }
  void frame(int& x, int& y, int& width, int& height) const override {
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
  }
  void set_frame(int x, int y, int width, int height) override {
    gtk_window_move(window_, x, y);
    gtk_window_resize(window_, std::max(1, width), std::max(1, height));
  }
  void load(const std::string& url) override {
    start_url_ = embedded_page_url(url);
    host_load_ = start_url_;
    webkit_web_view_load_uri(view_, start_url_.c_str());
  }
  void eval(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  // The top frame shows only the embedded pages; frames inside them may load what the policy's
  // "frame-src" allows, and never get the bridge (it is injected into the top frame of the embedded
  // origin only). WebKit asks about frames and the top frame alike, so a navigation is let through
  // when a frame may take it, and the top frame's own page outside the embedded origin is refused at
  // its response, before it replaces the app. New windows, permission requests and script dialogs
  // are refused, and so is every response WebKit would save as a download.
  //
  // The embedded pages are never framed (the policy's frame-src has no 'self'), so a navigation to
  // one is the top frame's. Only the host, a reload, the history, or the user's own click moves the
  // top frame: script in a frame of another origin can set top.location too, and WebKit does not
  // say which frame asked, so a move without a gesture is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_embedded(uri) && !frame_may_load(w->app_.config().csp, uri)) {
        log_warn(platform_log_target("windows"), "blocked a navigation away from the app");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (is_embedded(uri) && !w->may_move_top(action, uri)) {
        ++page_guard_stats().top_moves;
        log_warn(platform_log_target("windows"), "blocked a move of the app's page that no one asked for");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_embedded(uri)) {
        log_warn(platform_log_target("windows"), "blocked a page outside the app");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (is_attachment(webkit_response_policy_decision_get_response(response))) {
        ++page_guard_stats().downloads;
        log_warn(platform_log_target("windows"), "refused a download");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  bool may_move_top(WebKitNavigationAction* action, const char* uri) {
    if (!host_load_.empty() && host_load_ == uri) {
      host_load_.clear();
      return true;
    }
    const auto kind = webkit_navigation_action_get_navigation_type(action);
    return kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
           webkit_navigation_action_is_user_gesture(action);
  }
  // A top-frame load that fails outside the app (a frame host that does not resolve, a bad
  // certificate) would leave WebKit's error page, without the bridge, in place of the app: the app
  // stays, or comes back when it is gone.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer self) {
    return static_cast<GtkWebWindow*>(self)->keep_app(uri);
  }
  static gboolean on_load_failed_tls(WebKitWebView*, const char* uri, GTlsCertificate*, GTlsCertificateFlags,
                                     gpointer self) {
    return static_cast<GtkWebWindow*>(self)->keep_app(uri);
  }
  gboolean keep_app(const char* uri) {
    if (is_embedded(uri)) return FALSE;
    ++page_guard_stats().failed_loads;
    log_warn(platform_log_target("windows"), "a page outside the app failed to load; the app stays");
    if (!is_embedded(webkit_web_view_get_uri(view_)) && !start_url_.empty()) {
      host_load_ = start_url_;
      webkit_web_view_load_uri(view_, start_url_.c_str());
    }
    return TRUE;
  }
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    log_warn(platform_log_target("windows"), "the web process of " + w->label_ + " ended; reloading");
    // A new process loads the page afresh, which WebKit does not call a reload.
    if (const char* uri = webkit_web_view_get_uri(view); is_embedded(uri)) w->host_load_ = uri;
    webkit_web_view_reload(view);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    WindowEvent event{WindowEventKind::CloseRequested};
    w->app_.dispatch_window_event(*w, event);
    return event.prevent_close ? TRUE : FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    int x = 0, y = 0, width = 0, height = 0;
    w->frame(x, y, width, height);
    if (x != w->last_x_ || y != w->last_y_) {
      w->last_x_ = x, w->last_y_ = y;
      WindowEvent event{WindowEventKind::Moved};
      event.x = x, event.y = y;
      w->app_.dispatch_window_event(*w, event);
    }
    if (width != w->last_w_ || height != w->last_h_) {
      w->last_w_ = width, w->last_h_ = height;
      WindowEvent event{WindowEventKind::Resized};
      event.width = width, event.height = height;
      w->app_.dispatch_window_event(*w, event);
    }
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) { return focus(self, true); }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) { return focus(self, false); }
  static gboolean focus(gpointer self, bool focused) {
    auto* w = static_cast<GtkWebWindow*>(self);
    WindowEvent event{WindowEventKind::Focused};
    event.focused = focused;
    w->app_.dispatch_window_event(*w, event);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    w->window_ = nullptr;
    g_signal_handlers_disconnect_by_data(w->view_, w);
    WindowEvent event{WindowEventKind::Destroyed};
    w->app_.dispatch_window_event(*w, event);
    w->app_.forget_window(w);  // deleted once this signal has returned
  }

  App& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string start_url_;  // the page the host loaded, brought back when a failed load leaves none
  std::string host_load_;  // the page the host is loading now, let through once
  int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
};

}  // namespace

std::unique_ptr<WebWindow> make_web_window(App& app, const WindowOptions& options) {
  return std::make_unique<GtkWebWindow>(app, options);
}

void start_web_window(WebWindow& window, const WindowOptions& options) {
  static_cast<GtkWebWindow&>(window).start(options);
}

}  // namespace quvo::platform
