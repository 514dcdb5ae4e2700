#pragma once

// Inside platform/web only.

#include "platform/foundation/GLibPointers.h"
#include "platform/web/PageBridge.h"
#include "platform/web/WebView.h"
#include <memory>
#include <webkit2/webkit2.h>

namespace Foyer {

class BusyInputGate;

struct WebView::Impl {
    Impl();
    ~Impl();

    // Holds the page's view, and the remote document's view once the page has gone to one.
    GObjectPtr<GtkWidget> container;
    GObjectPtr<WebKitWebView> webView;
    // A document outside the installer's pages, shown in the page's place by a web process of
    // its own that holds no page and has no bridge.
    GObjectPtr<WebKitWebView> remoteView;
    std::unique_ptr<PageBridge> bridge;
    bool loadFailed { false };
    std::unique_ptr<BusyInputGate> inputGate;
};

WebKitWebContext* sharedWebKitContext();
// Made on first use: the engine for remote documents, without the web process extension.
WebKitWebContext* remoteWebKitContext();
// A view with no page, the one every page's view is related to: made before them, it starts the
// web process they share.
void makeFirstWebView();
// The page's calls have all returned: the input they held back may go to it.
void pageDidFinishCalls(WebView&);

}
