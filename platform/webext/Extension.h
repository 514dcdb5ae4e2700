#pragma once

// The web process side of the bridge: gives trusted documents their `installer` global, forwards
// every use of a shell object to the shell synchronously, and runs the shell's requests in pages.

#include "platform/web/bridge/BridgeConnection.h"
#include "platform/web/bridge/Messages.h"
#include "platform/web/bridge/RequestPolicy.h"
#include "platform/webext/ClassDescriptions.h"
#include "platform/webext/Document.h"
#include "platform/webext/NotificationQueue.h"
#include "platform/webext/PageValueCodec.h"
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace Foyer {

// The accounting of the page's console lines on their way to the shell, at most a bound of them
// at once: past it a page that floods its console loses lines, counted, rather than holding its
// next call (and the web process's memory) behind them. A line is in flight from when it is sent
// until the shell has answered it or a later line; every so many lines ask for an answer, and so
// does the first after the shell has caught up.
class ConsoleLineFlow {
public:
    static constexpr uint64_t maximumInFlight = 1000;
    static constexpr uint64_t answerEvery = 100;
    enum class Admission { Dropped, Sent, SentAskingForAnswer };
    // For the next line of `page`: whether it goes, and whether it asks for an answer.
    Admission admit(uint64_t page);
    // The number of the line last admitted.
    uint64_t lastSent() const { return m_sent; }
    // The shell has handled the lines up to `line`; gives the lines each page lost since the
    // last time and starts counting again.
    std::unordered_map<uint64_t, uint64_t> didHandle(uint64_t line);

private:
    uint64_t m_sent { 0 };
    uint64_t m_handled { 0 };
    uint64_t m_lastAsking { 0 };
    std::unordered_map<uint64_t, uint64_t> m_dropped; // by page
};

class Extension;
// The one extension of this web process.
Extension& extension();

class Extension final : public BridgeConnectionClient {
public:
    bool connect(const char* socketPath, const char* token, RequestPolicy);
    // Whether the page's request must not be sent (WebKit's "send-request"); logs why.
    bool refusesRequest(WebKitWebPage*, WebKitURIRequest*);
    void windowObjectCleared(WebKitWebPage*, WebKitFrame*);
    bool isConnected() const { return m_connection && m_connection->isOpen(); }
    // A line of a page's console; dropped when the shell is too far behind (ConsoleLineFlow).
    void sendConsoleMessage(const Messages::ConsoleMessage&);
    // The `installer` global, the shell's relay functions and the bridge's natives on a trusted
    // document; none when the bootstrap fails.
    DocumentPtr installGlobals(uint64_t pageId, JSGlobalContextRef, GVariant* global);
    // The current document whose scripts run in `context`.
    Document* documentFor(JSContextRef context) const;

    // Calls from page scripts.
    JSValueRef call(Document&, MessageKind, GVariant* payload, bool keepsEventLoopRunning);
    Reply sendCall(Document&, MessageKind, GVariant* payload, bool keepsEventLoopRunning);
    // A call whose payload, of type `type`, is serialised already (by a WireWriter, say).
    JSValueRef call(Document&, MessageKind, std::string_view type, WireBytes payload, bool keepsEventLoopRunning);
    Reply sendCall(Document&, MessageKind, std::string_view type, WireBytes payload, bool keepsEventLoopRunning);
    // An Invoke of a method that silences the object's notifications.
    JSValueRef callSilencing(Document&, uint64_t object, GVariant* payload, bool keepsEventLoopRunning);
    PageValueCodec& codec() { return m_codec; }
    void released(Document&, uint64_t generation);
    // After a call that stopped `object`'s runs up to `generation`.
    void silenceNotifications(uint64_t object, uint64_t generation);
    // The document's load event has begun; the shell hears of it once its listeners have run.
    void documentDidLoad(Document&);
    // A frame asked for by the shell has been rendered: answered once it has gone to the view.
    void frameDidRender(uint64_t requestId);
    const std::vector<ClassDescription>& classes() const { return m_classes; }

    void connectionDidReceiveRequest(BridgeConnection&, Message&&) override;
    void connectionDidClose(BridgeConnection&) override;

    // Seams for a client that stands in for the shell over a socket of its own, such as the bridge
    // fuzzer: the classes a handshake would have described, a connection already past it, and a
    // fresh start for the values the pages hold before the next connection.
    void describeClasses(ClassDescriptions&&);
    BridgeConnection& attach(int fd);
    void detach();
    void forgetPageValues();

private:
    using RequestHandler = void (Extension::*)(Document&, Message&);
    static RequestHandler requestHandler(MessageKind);
    void handleRequest(Message&);
    void dispatchEvent(Document&, Message&);
    void deliverNotification(Document&, Message&);
    void getScriptValue(Document&, Message&);
    void awaitFrame(Document&, Message&);
    void reportLoadedDocuments();
    void answerRenderedFrames();
    // Every notification is answered once: whether the page heard it.
    void answerNotification(const Message&, bool isDelivered);
    void deliverDeferred();
    bool canDeliverNotifications() const
    {
        return !m_documentSetUps && (m_pendingCalls.empty() || m_pendingCalls.back());
    }
    bool hasDeliverable() const
    {
        return !m_documentSetUps && (!m_deferredEvents.empty() || (!m_deferred.isEmpty() && canDeliverNotifications()));
    }
    // From the event loop, when something held back can now be delivered.
    void scheduleDeferredDelivery();
    void retireDocument(Document&);
    void sendPendingReleases();
    // Runs `method` once from the event loop, however often it is asked for before then.
    template <guint Extension::*source, void (Extension::*method)()> void runWhenIdle()
    {
        if (this->*source)
            return;
        this->*source = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer) -> gboolean {
                auto& self = extension();
                self.*source = 0;
                (self.*method)();
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }
    DocumentPtr currentDocument(uint64_t pageId);

    void consoleLinesHandled(uint64_t line);

    std::shared_ptr<BridgeConnection> m_connection;
    ConsoleLineFlow m_consoleLines;
    RequestPolicy m_requestPolicy;
    std::string m_descriptionText;
    std::vector<std::string> m_relayScripts;
    std::vector<ClassDescription> m_classes;
    std::unordered_map<uint64_t, DocumentPtr> m_documents; // by page
    std::unordered_map<JSGlobalContextRef, Document*> m_documentsByContext;
    PageValueCodec m_codec { m_classes };
    // Calls of page scripts waiting for the shell, innermost last: whether each keeps the
    // event loop running.
    std::vector<bool> m_pendingCalls;
    // Waits for the shell inside WebKit's own callbacks, where no page script may run: a
    // listener that opened a dialog there would hold up every other page's loading with it.
    unsigned m_documentSetUps { 0 };
    NotificationQueue m_deferred;
    // Page events that came while a document was set up, in the order they came.
    std::deque<Message> m_deferredEvents;
    guint m_deferredSource { 0 };
    Messages::ReleaseObjects m_pendingReleases;
    guint m_releaseSource { 0 };
    std::vector<DocumentPtr> m_loadedDocuments;
    guint m_loadSource { 0 };
    // The shell's requests for a frame that has not been rendered yet.
    std::unordered_set<uint64_t> m_awaitedFrames;
    std::vector<uint64_t> m_renderedFrames;
    guint m_frameSource { 0 };
};

}
