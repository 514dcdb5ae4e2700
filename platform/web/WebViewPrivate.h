#pragma once

// Inside platform/web only.

#include "platform/web/WebView.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <vector>
#include <webkit2/webkit2.h>

namespace Foyer {

struct WebView::Impl {
    WebKitWebView* webView { nullptr };
    // The web process that hosts the page's current document.
    std::weak_ptr<BridgeConnection> connection;
    bool hasDocument { false };
    bool hasTrustedDocument { false };
    // Whether the view's current URI is a trusted document, kept as the URI changes: a page's
    // call checks it, and parsing the URI again for every call is too dear.
    bool uriIsTrusted { false };
    bool loadFailed { false };
    std::vector<std::function<void()>> drainHandlers;
};

// Streamed notices a page may have in hand at once before senders wait.
constexpr unsigned streamedNoticeBound = 8;
// Runs the drain handlers of the views whose page lives behind `connection`, once it has caught up.
void streamAcknowledged(BridgeConnection&);

WebView* webViewForPage(uint64_t pageId);

}
