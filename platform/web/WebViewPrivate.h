#pragma once

// Inside platform/web only.

#include "platform/web/WebView.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <webkit2/webkit2.h>

namespace Foyer {

struct WebView::Impl {
    WebKitWebView* webView { nullptr };
    // The web process that hosts the page's current document.
    std::weak_ptr<BridgeConnection> connection;
    bool hasDocument { false };
    bool hasTrustedDocument { false };
    bool loadFailed { false };
};

WebView* webViewForPage(uint64_t pageId);
// A file URL whose normalised path lies inside the trusted directory.
bool isTrustedURI(const std::string& uri, const std::string& trustedDirectory);

}
