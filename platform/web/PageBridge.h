#pragma once

// Inside platform/web only.

#include "platform/web/WebView.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <memory>
#include <string>

namespace Foyer {

// One page's side of the bridge: which web process hosts its document, whether that document may
// reach shell objects, and the requests the shell makes of it. Owned by the page's WebView and
// found by the page id that every message names.
class PageBridge {
public:
    PageBridge(WebView&, uint64_t pageId);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    static PageBridge* forPage(uint64_t pageId);

    WebView& view() { return m_view; }
    uint64_t pageId() const { return m_pageId; }

    // A process reports the page's new main-frame document. Refused (false) when another
    // connection, still open, registered the page: a process never speaks for another's page.
    bool documentDidChange(BridgeConnection&, const std::string& uri, bool wantsGlobal);
    // Whether a call from `connection` is one of the page's own scripts on a trusted document.
    bool answersCallsFrom(const BridgeConnection&) const;
    bool hasTrustedDocument() const { return m_hasTrustedDocument; }
    // Whether the page's current document, trusted or not, lives behind `connection`.
    bool isHostedBy(const BridgeConnection& connection) const { return m_connection.lock().get() == &connection; }
    // Kept as the view's URI changes: parsing it again for every call is too dear.
    void setURIIsTrusted(bool isTrusted) { m_uriIsTrusted = isTrusted; }
    void processDidTerminate();

    EventDelivery dispatchEvent(const std::string& name, int64_t timeoutMilliseconds);
    void notify(PageNotification&&, NotificationCompletion);

private:
    std::shared_ptr<BridgeConnection> trustedConnection() const;

    WebView& m_view;
    uint64_t m_pageId;
    std::weak_ptr<BridgeConnection> m_connection;
    bool m_hasTrustedDocument { false };
    bool m_uriIsTrusted { false };
};

}
