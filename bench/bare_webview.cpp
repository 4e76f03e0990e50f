// The shell benchmark's peer: a bare toolkit program with three web views of
// the same page, on one web context, with nothing of the program's own code.
// Its windows stand where the program's do: "main" shown, "toolbar" and
// "notification" made and hidden. Pages come from a folder through the own
// URL scheme "bench" (bench://localhost/<file>).
//
// With `--show <label>` that view's window is the one shown instead of `main`
// (the signed-in idle: only the toolbar shows).
//
// It prints "ready" once the three views are made and `main` is shown (the
// first turn of the main loop after that). With `--trips N` the main view runs
// the page's round trips over the message handler "bench" and the answers
// the program evaluates back ({n: n + 1}); the page's result is printed as
// "bridge <json>" and the program quits.
//
//   bare_webview <page folder> [--trips N] [--show main|toolbar|notification]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string page_folder;

// Serves one file of the page folder (the path of the URL, "/" as index.html).
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/missing";
  const std::string file = page_folder + path;
  gchar* data = nullptr;
  gsize size = 0;
  if (g_file_get_contents(file.c_str(), &data, &size, nullptr) == FALSE) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  const char* type = path.ends_with(".js") ? "text/javascript" : "text/html";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

// A round trip's request ({id, n}: answered with {n: n + 1}) or the page's
// result ({done}).
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view_ptr) {
  auto* view = static_cast<WebKitWebView*>(view_ptr);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  if (jsc_value_object_has_property(value, "done") != FALSE) {
    JSCValue* done = jsc_value_object_get_property(value, "done");
    gchar* text = jsc_value_to_string(done);
    std::printf("bridge %s\n", text);
    std::fflush(stdout);
    g_free(text);
    g_object_unref(done);
    gtk_main_quit();
    return;
  }
  JSCValue* id = jsc_value_object_get_property(value, "id");
  JSCValue* n = jsc_value_object_get_property(value, "n");
  const std::string script = "window.__benchAnswer(" + std::to_string(jsc_value_to_int32(id)) + ",{\"n\":" +
                             std::to_string(jsc_value_to_int32(n) + 1) + "})";
  g_object_unref(id);
  g_object_unref(n);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

GtkWidget* make_view_window(WebKitWebContext* context, const char* label, int width, int height, bool shown,
                            const std::string& query) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), label);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  if (shown) gtk_widget_show(window);
  const std::string uri = "bench://localhost/index.html" + query;
  webkit_web_view_load_uri(view, uri.c_str());
  return window;
}

gboolean say_ready(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webview <page folder> [--trips N] [--show main|toolbar|notification]\n");
    return 2;
  }
  page_folder = argv[1];
  long trips = 0;
  std::string shown = "main";
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--trips") trips = std::strtol(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--show") shown = argv[i + 1];
  }
  if (gtk_init_check(&argc, &argv) == FALSE) {
    std::fprintf(stderr, "bare_webview: cannot open the display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");

  const std::string query = trips > 0 ? "?trips=" + std::to_string(trips) : "";
  // The program's window sizes.
  make_view_window(context, "main", 1200, 1000, shown == "main", query);
  make_view_window(context, "toolbar", 320, 55, shown == "toolbar", "");
  make_view_window(context, "notification", 600, 1000, shown == "notification", "");
  g_idle_add(say_ready, nullptr);
  gtk_main();
  g_object_unref(context);
  return 0;
}
