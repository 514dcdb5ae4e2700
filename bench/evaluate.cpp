// WebKit's own asynchronous evaluation round trip from the UI process: a shown web view with a
// small page, and one webkit_web_view_evaluate_javascript after another, each started when the
// previous one has answered. Prints the median round trip in microseconds over batches.
//
//     bench_evaluate [ROUND_TRIPS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

// Averaging over this many calls spreads the cost of reading the clock. It is also the smallest
// number of round trips that main accepts.
constexpr int batch = 1000;

// Lives on main's stack and reaches the callbacks as their user data. That holds because they run
// inside gtk_main, before main returns.
struct Run {
    WebKitWebView* view { nullptr };
    int roundTrips { 0 };
    int done { 0 };
    bool failed { false };
    std::chrono::steady_clock::time_point batchStart;
    std::vector<double> perCall;
};

void evaluateNext(Run&);

void evaluated(GObject* object, GAsyncResult* result, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    GError* error = nullptr;
    // The finish call hands over a reference, which must be dropped on each trip or the values
    // pile up.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error))
        g_object_unref(value);
    if (error) {
        fprintf(stderr, "evaluation failed: %s\n", error->message);
        g_error_free(error);
        // Makes main return 1 and not print a median of the batches done so far.
        run.failed = true;
        gtk_main_quit();
        return;
    }
    // Only whole batches count: of 2500 trips, the last 500 are run but not recorded.
    if (++run.done % batch == 0) {
        std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - run.batchStart;
        run.perCall.push_back(elapsed.count() / batch);
        // The clock is read again so that storing the result is not charged to the next batch.
        run.batchStart = std::chrono::steady_clock::now();
    }
    if (run.done >= run.roundTrips) {
        gtk_main_quit();
        return;
    }
    evaluateNext(run);
}

void evaluateNext(Run& run)
{
    webkit_web_view_evaluate_javascript(run.view, "1", -1, nullptr, nullptr, nullptr, evaluated, &run);
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto& run = *static_cast<Run*>(data);
    run.batchStart = std::chrono::steady_clock::now();
    evaluateNext(run);
}

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    Run run;
    // A smaller count, or a word that atoi reads as 0, becomes 1000, so at least one batch is
    // timed.
    run.roundTrips = std::max(batch, argc > 1 ? atoi(argv[1]) : 100000);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    g_signal_connect(run.view, "load-changed", G_CALLBACK(loadChanged), &run);
    webkit_web_view_load_html(run.view, "<!DOCTYPE html><html><body><h1>Bench</h1></body></html>", "file:///");
    gtk_widget_show_all(window);
    gtk_main();
    gtk_widget_destroy(window);

    if (run.failed || run.perCall.empty())
        return 1;
    std::sort(run.perCall.begin(), run.perCall.end());
    // With the default 100 batches this is index 50, the upper of the two middle values.
    printf("%.2f\n", run.perCall[run.perCall.size() / 2]);
    return 0;
}
