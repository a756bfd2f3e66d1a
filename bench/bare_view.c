/* The least a WebKitGTK program does to show a page: a window, a web view, an HTML file
 * loaded as a string. bench/startup.py times its start beside the program's.
 *   bare_view PAGE.html WIDTH HEIGHT
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    g_printerr("usage: %s PAGE.html WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  gchar *html = NULL;
  GError *error = NULL;
  if (!g_file_get_contents(argv[1], &html, NULL, &error)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-view");
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
  g_free(html);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
