#include "platform/web/PageBridge.h"

#include "platform/foundation/MainThread.h"
#include "platform/web/BridgeServer.h"
#include "platform/web/WebContext.h"
#include "platform/web/WebViewPrivate.h"
#include "platform/web/bridge/Messages.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <unordered_map>
#include <utility>

namespace Foyer {

namespace {

    std::unordered_map<uint64_t, PageBridge*>& bridgesByPage()
    {
        static std::unordered_map<uint64_t, PageBridge*> bridges;
        return bridges;
    }

}

// The generation is read when the notification is built, not when it is sent, so one that waits
// still carries the number of the run it came from. The initialisers read `object`, since
// `notifying` has been moved from by then.
PageNotification::PageNotification(std::shared_ptr<ShellObject> notifying, std::string_view callbackFieldName,
    std::string relay, std::string script, ScriptArguments arguments)
    : object(std::move(notifying))
    , callbackField(object->scriptClass().fieldIndex(callbackFieldName))
    , relayFunction(std::move(relay))
    , relayArguments(std::move(arguments))
    , eventScript(std::move(script))
    , generation(object->noticeGeneration())
{
}

PageBridge::PageBridge(WebView& view, uint64_t pageId)
    : m_view(view)
    , m_pageId(pageId)
{
    // Page ids must differ among live bridges: a second one would replace this entry, and the
    // destructor erases by id alone.
    bridgesByPage()[pageId] = this;
}

PageBridge::~PageBridge() { bridgesByPage().erase(m_pageId); }

PageBridge* PageBridge::forPage(uint64_t pageId)
{
    auto it = bridgesByPage().find(pageId);
    return it == bridgesByPage().end() ? nullptr : it->second;
}

PageBridge::CallScope::CallScope(PageBridge& page)
    : m_pageId(page.m_pageId)
{
    if (!page.m_callDepth++)
        page.m_callStartTime = g_get_monotonic_time();
}

PageBridge::CallScope::~CallScope()
{
    auto* page = forPage(m_pageId);
    if (page && !--page->m_callDepth)
        pageDidFinishCalls(page->m_view);
}

bool PageBridge::documentDidChange(BridgeConnection& connection, const std::string& uri, bool wantsGlobal)
{
    if (auto current = m_connection.lock(); current && current.get() != &connection && current->isOpen())
        return false;
    m_connection = connection.weak_from_this();
    m_hasDocumentLoaded = false;
    endDocument();
    static uint64_t lastDocument { 0 };
    m_document = ++lastDocument;
    // The shell's own check, beside the extension's: a document outside the trusted directory
    // never reaches a shell object.
    m_hasTrustedDocument
        = wantsGlobal && isTrustedDocumentURI(uri, WebContext::shared().trustedFolders()) && m_uriIsTrusted;
    return true;
}

bool PageBridge::answersCallsFrom(const BridgeConnection& connection) const
{
    // The URI's trust is tested again here because it can change after the document was reported,
    // and a call must be refused from that moment.
    return m_hasTrustedDocument && m_uriIsTrusted && m_connection.lock().get() == &connection;
}

void PageBridge::processDidTerminate()
{
    m_hasTrustedDocument = false;
    m_hasDocumentLoaded = false;
    m_connection.reset();
    endDocument();
}

void PageBridge::adopt(ShellObject& object)
{
    if (object.document() || !m_document)
        return;
    object.setDocument(m_document);
    std::erase_if(m_documentObjects, [](auto& made) { return made.expired(); });
    m_documentObjects.push_back(object.weak_from_this());
}

void PageBridge::endDocument()
{
    m_document = 0;
    if (m_documentObjects.empty())
        return;
    // From the main loop: a cancel may call into the page, and this runs inside a message's
    // handler or WebKit's.
    MainThread::dispatch([objects = std::exchange(m_documentObjects, {}), pageName = m_view.frameName()] {
        for (auto& made : objects) {
            if (auto object = made.lock())
                object->documentDidEnd(pageName);
        }
    });
}

void PageBridge::loadDidStart()
{
    m_hasLoadFinished = false;
    m_isLoadReported = false;
}

void PageBridge::loadDidFinish()
{
    m_hasLoadFinished = true;
    reportLoadIfDone();
}

void PageBridge::documentDidLoad()
{
    m_hasDocumentLoaded = true;
    reportLoadIfDone();
}

void PageBridge::reportLoadIfDone()
{
    // A document without the installer object has no load event to wait for: it hears nothing.
    if (m_isLoadReported || !m_hasLoadFinished || (trustedConnection() && !m_hasDocumentLoaded))
        return;
    m_isLoadReported = true;
    // From the main loop, not inside WebKit's handler or a message's: the page's "pluginInit" and
    // "pluginShow" may run dialogs, and WebKit serves no other page while its handler runs.
    MainThread::dispatch([view = &m_view] { view->client().webViewDidFinishLoad(*view); });
}

std::shared_ptr<BridgeConnection> PageBridge::trustedConnection() const
{
    auto connection = m_connection.lock();
    return connection && connection->isOpen() && m_hasTrustedDocument ? connection : nullptr;
}

EventDelivery PageBridge::dispatchEvent(const std::string& name, int64_t timeoutMilliseconds)
{
    auto connection = trustedConnection();
    if (!connection)
        return EventDelivery::NoDocument;
    std::optional<Reply> reply;
    uint64_t id = connection->sendRequest(Messages::DispatchEvent::kind, flagsForRequest(*connection),
        Messages::DispatchEvent { m_pageId, name }.write(),
        [&reply](Reply&& received) { reply = std::move(received); });
    if (!id)
        return EventDelivery::NoDocument;
    connection->waitUntil([&] { return reply.has_value(); }, WaitMode::EventLoop,
        timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds * 1000);
    if (reply)
        return *reply ? EventDelivery::Delivered : EventDelivery::NoDocument;
    // Silent too long, and still there: its answer, should it come, goes nowhere.
    connection->abandonRequest(id);
    return connection->isOpen() ? EventDelivery::TimedOut : EventDelivery::NoDocument;
}

void PageBridge::notify(PageNotification&& notification, NotificationCompletion completion)
{
    auto connection = trustedConnection();
    // An object of a document that is gone never speaks to the one that took its place.
    if (!connection || (notification.object->document() && notification.object->document() != m_document)) {
        completion(false);
        return;
    }
    auto& server = BridgeServer::shared();
    std::vector<GVariant*> arguments;
    for (auto& argument : notification.relayArguments)
        arguments.push_back(g_variant_new_variant(server.encode(*connection, argument)));
    Messages::Notify notice { m_pageId, adoptVariant(server.encode(*connection, ScriptValue(notification.object))),
        static_cast<uint32_t>(notification.callbackField), notification.generation, notification.relayFunction,
        adoptVariant(g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments.data(), arguments.size())),
        notification.eventScript };
    uint16_t flags = DeliverWhenIdle | (notification.isStreamed ? Streamed : 0);
    connection->sendRequest(
        Messages::Notify::kind, flags, notice.write(), [completion = std::move(completion)](Reply&& reply) {
            auto heard = reply ? Messages::NotifyReply::read(*reply) : std::nullopt;
            completion(heard && heard->value);
        });
}

uint16_t PageBridge::flagsForRequest(const BridgeConnection& connection)
{
    // Sent while the shell serves a call of that process, the request is that call's own (a
    // navigation's "pluginShow"), and runs inside it. Otherwise the process may have begun a call
    // of another page that the shell has not read yet: the request waits until that call returns,
    // or it would run between two of that page's statements, and hold that page's call until its
    // own listeners end.
    for (auto& [pageId, page] : bridgesByPage()) {
        if (page->m_callDepth && page->m_connection.lock().get() == &connection)
            return 0;
    }
    return DeliverWhenIdle;
}

bool PageBridge::waitUntil(const std::function<bool()>& isDone, int64_t timeoutMilliseconds)
{
    auto connection = trustedConnection();
    return connection && connection->waitUntilTime(isDone, g_get_monotonic_time() + timeoutMilliseconds * 1000);
}

bool PageBridge::waitForFrame(int64_t timeoutMilliseconds)
{
    auto connection = trustedConnection();
    if (!connection)
        return false;
    int64_t deadline = g_get_monotonic_time() + timeoutMilliseconds * 1000;
    std::optional<Reply> reply;
    uint64_t id = connection->sendRequest(Messages::AwaitFrame::kind, flagsForRequest(*connection),
        Messages::AwaitFrame { m_pageId }.write(), [&reply](Reply&& received) { reply = std::move(received); });
    if (!id)
        return false;
    connection->waitUntilTime([&] { return reply.has_value(); }, deadline);
    if (!reply) {
        // Its answer, should it come, goes nowhere.
        connection->abandonRequest(id);
        return false;
    }
    return reply->has_value();
}

}
