#pragma once

// Inside platform/ only: the GTK widget behind a WebView, for the window to show it.
typedef struct _GtkWidget GtkWidget;

namespace Foyer {

class WebView;
GtkWidget* webViewWidget(WebView&);

}
