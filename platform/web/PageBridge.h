#pragma once

// Inside platform/web only.

#include "platform/web/WebView.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // The page's current document, unique in the shell's life; 0 while it has none.
    uint64_t document() const { return m_document; }
    // An object that a call of the current document made becomes that document's: it hears of no
    // other, and its work ends with the document.
    void adopt(ShellObject&);

    // The main frame's load as a page's own scripts see it. WebKit calls a load finished while the
    // module scripts a document imports are still being fetched, so a trusted document's load is
    // done only once its web process also says that the window's load event has run; the view's
    // client hears of it then, once per load.
    void loadDidStart();
    void loadDidFinish();
    void documentDidLoad();

    // Held while the shell serves one of the page's calls: the page's script waits for it, and
    // its process runs what reaches it meanwhile inside the call.
    class CallScope {
    public:
        explicit CallScope(PageBridge&);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        // Not the bridge itself: the call may outlive its page.
        uint64_t m_pageId;
    };
    bool isServingCall() const { return m_callDepth > 0; }
    // When the outermost of the calls being served began (monotonic microseconds).
    std::optional<int64_t> callStartTime() const
    {
        return m_callDepth ? std::optional<int64_t>(m_callStartTime) : std::nullopt;
    }

    EventDelivery dispatchEvent(const std::string& name, int64_t timeoutMilliseconds);
    void notify(PageNotification&&, NotificationCompletion);
    // Serves the main loop until the page has rendered a frame as it stands now, for at most
    // `timeoutMilliseconds`; false when it did not.
    bool waitForFrame(int64_t timeoutMilliseconds);
    // Serves the main loop until `isDone`, for at most `timeoutMilliseconds`; false when the page
    // has no document to wait with.
    bool waitUntil(const std::function<bool()>& isDone, int64_t timeoutMilliseconds);

private:
    std::shared_ptr<BridgeConnection> trustedConnection() const;
    void reportLoadIfDone();
    static uint16_t flagsForRequest(const BridgeConnection&);
    // The current document is gone, by a new one or by its process's end.
    void endDocument();

    WebView& m_view;
    uint64_t m_pageId;
    std::weak_ptr<BridgeConnection> m_connection;
    bool m_hasTrustedDocument { false };
    bool m_uriIsTrusted { false };
    // A call's callbacks may call again while it waits.
    unsigned m_callDepth { 0 };
    int64_t m_callStartTime { 0 };
    bool m_hasLoadFinished { false };
    bool m_hasDocumentLoaded { false };
    bool m_isLoadReported { false };
    uint64_t m_document { 0 };
    std::vector<std::weak_ptr<ShellObject>> m_documentObjects;
};

}
