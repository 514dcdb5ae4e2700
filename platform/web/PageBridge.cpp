/*
 * Ties each page id to the web process that hosts the page's document. A document report sets the
 * connection and the trust flag; incoming calls are checked against both, while events and
 * notifications fetch the connection through one shared test and give up when it yields none. The
 * connection is held weakly, so a bridge never keeps it alive and must lock it again for each use.
 */
#include "platform/web/PageBridge.h"

#include "platform/web/BridgeServer.h"
#include "platform/web/WebContext.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <unordered_map>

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

bool PageBridge::documentDidChange(BridgeConnection& connection, const std::string& uri, bool wantsGlobal)
{
    // Only a different connection that is still open blocks the report. The same process may
    // report again, and a closed or expired connection gives way to the new one.
    if (auto current = m_connection.lock(); current && current.get() != &connection && current->isOpen())
        return false;
    m_connection = connection.weak_from_this();
    // The shell's own check, beside the extension's: a document outside the trusted directory
    // never reaches a shell object.
    m_hasTrustedDocument
        = wantsGlobal && isTrustedDocumentURI(uri, WebContext::shared().trustedDirectory()) && m_uriIsTrusted;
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
    m_connection.reset();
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
    // The callback writes to a local variable, so the request must be answered or abandoned before
    // this function returns.
    uint64_t id = connection->sendRequest(MessageKind::DispatchEvent, 0, g_variant_new("(ts)", m_pageId, name.c_str()),
        [&reply](Reply&& received) { reply = std::move(received); });
    if (!id)
        return EventDelivery::NoDocument;
    // A negative timeout stays -1 and is not scaled; 250 milliseconds become 250000.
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
    if (!connection) {
        completion(false);
        return;
    }
    auto& server = BridgeServer::shared();
    GVariant* object = server.encode(*connection, ScriptValue(notification.object));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
    for (auto& argument : notification.relayArguments)
        g_variant_builder_add(&arguments, "v", server.encode(*connection, argument));
    // The order and types of these members are the message's wire format, so a change here needs
    // the same change in the receiver.
    GVariant* members[] = {
        g_variant_new_uint64(m_pageId),
        g_variant_new_variant(object),
        g_variant_new_uint32(static_cast<uint32_t>(notification.callbackField)),
        g_variant_new_uint64(notification.generation),
        g_variant_new_string(notification.relayFunction.c_str()),
        g_variant_builder_end(&arguments),
        newWireString(notification.eventScript.data(), notification.eventScript.size()),
    };
    uint16_t flags = DeliverWhenIdle | (notification.isStreamed ? Streamed : 0);
    connection->sendRequest(MessageKind::Notify, flags, g_variant_new_tuple(members, G_N_ELEMENTS(members)),
        [completion = std::move(completion)](Reply&& reply) {
            // An error reply, or one that is not a boolean, counts as not delivered.
            completion(reply && g_variant_is_of_type(reply->get(), G_VARIANT_TYPE_BOOLEAN)
                && g_variant_get_boolean(reply->get()));
        });
}

}
