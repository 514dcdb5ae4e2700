// The least a WebKitGTK program does to show a page: one window, one web view, one URI. The page
// says it is shown through the script message handler "bench"; the program then writes
// "bench shown" on standard error and, unless told to stay (to be measured), quits.
//
//     bench_minimal URI [--stay]

#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool shouldStay;

void pageShown(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer)
{
    fputs("bench shown\n", stderr);
    fflush(stderr);
    if (!shouldStay)
        gtk_main_quit();
}

gboolean quitOnSignal(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 2) {
        fputs("usage: bench_minimal URI [--stay]\n", stderr);
        return 2;
    }
    shouldStay = argc > 2 && !strcmp(argv[2], "--stay");
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    auto* contentManager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(contentManager, "script-message-received::bench", G_CALLBACK(pageShown), nullptr);
    webkit_user_content_manager_register_script_message_handler(contentManager, "bench");
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
