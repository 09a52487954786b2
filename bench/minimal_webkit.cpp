// The floor of this stack: one GTK window with one WebKit view showing a page served from a custom
// scheme out of the same embedded tables, and nothing else. A table that holds "/stub_bridge.js" (the
// real client's) gets it as a script before the page's own, in place of the host's bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include "bare_scheme.h"

#include <string>

#include "context/generated.h"
#include "platform/app/embedded_files.h"

namespace {

quvo::platform::WebClientAssets g_assets;

void on_request(WebKitURISchemeRequest* request, gpointer) { quvo::bench::serve_bare(request, g_assets); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_assets = quvo::platform::WebClientAssets(quvo::generated::web_client_assets());
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (auto stub = g_assets.get("/stub_bridge.js")) {
    WebKitUserScript* script = webkit_user_script_new(stub->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
