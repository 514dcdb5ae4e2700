#pragma once

// Inside platform/ only: the GTK widgets behind a WebView, for the window to show it.
typedef struct _GtkWidget GtkWidget;

namespace Foyer {

class WebView;
// What the window holds: the page, or the remote document shown in its place.
GtkWidget* webViewWidget(WebView&);
// Where the keyboard goes when the page is shown.
GtkWidget* webViewFocusWidget(WebView&);

}
