// How the shell's notifications reach a page: held back until the page's script is back in its
// event loop (or waits in a call that keeps it running), each answered once, and none of a run a
// page has stopped.

#include "platform/webext/Extension.h"
#include <string>
#include <vector>

namespace Foyer {

void Extension::silenceNotifications(uint64_t object, uint64_t generation)
{
    m_deferred.silence(object, generation, [&](Message& message) { answerNotification(message, false); });
}

void Extension::scheduleDeferredDelivery()
{
    // From the event loop: the script that made the last call may still be running.
    if (hasDeliverable())
        runWhenIdle<&Extension::m_deferredSource, &Extension::deliverDeferred>();
}

void Extension::deliverDeferred()
{
    while (!m_documentSetUps && !m_deferredEvents.empty()) {
        auto message = std::move(m_deferredEvents.front());
        m_deferredEvents.pop_front();
        handleRequest(message);
    }
    while (canDeliverNotifications()) {
        auto message = m_deferred.takeNext();
        if (!message)
            break;
        handleRequest(*message);
    }
}

void Extension::answerNotification(const Message& message, bool isDelivered)
{
    if (m_connection && m_connection->isOpen())
        m_connection->sendReply(message.id, Messages::NotifyReply { isDelivered }.write());
}

void Extension::deliverNotification(Document& document, Message& message)
{
    auto* context = document.context.get();
    auto notification = Messages::Notify::read(message.payload);
    auto origin = notification ? NotificationQueue::originOf(*notification) : std::nullopt;
    if (!origin)
        return answerNotification(message, false);
    if (m_deferred.isSilenced(origin->object, origin->generation))
        return answerNotification(message, false);
    if (origin->object < document.firstHandle && !document.wrappers.contains(origin->object))
        return answerNotification(message, false);
    std::string relayFunction(notification->relayFunction);
    GVariant* extraArguments = notification->relayArguments.get();
    auto protect = document.shared_from_this();
    // The wrapper is made whatever form the page hears, so the shell's count of what the page
    // holds stays true; this stack keeps it from the collector until the call.
    JSValueRef object = m_codec.decode(document, notification->object.get());
    // A data notice is answered as its delivery begins: the page's receivedLength then counts it.
    bool isStreamed = message.flags & Streamed;
    if (isStreamed)
        answerNotification(message, true);
    // Which callback is set is read now, as the page hears the notification.
    JSValueRef callback = call(document, Messages::GetField::kind,
        Messages::GetField { document.pageId, origin->object, notification->callbackField }.write(), false);
    if (document.isCurrent && callback && !JSValueIsNull(context, callback) && !JSValueIsUndefined(context, callback)) {
        JSObjectRef globalObject = JSContextGetGlobalObject(context);
        JSValueRef function = propertyOf(context, globalObject, relayFunction.c_str());
        if (JSValueIsObject(context, function)
            && JSObjectIsFunction(context, JSValueToObject(context, function, nullptr))) {
            auto* list = JSValueToObject(context, m_codec.decode(document, extraArguments), nullptr);
            gsize count = g_variant_n_children(extraArguments);
            std::vector<JSValueRef> values { object };
            for (gsize i = 0; i < count; ++i)
                values.push_back(JSObjectGetPropertyAtIndex(context, list, static_cast<unsigned>(i), nullptr));
            JSValueRef exception = nullptr;
            JSObjectCallAsFunction(context, JSValueToObject(context, function, nullptr), nullptr, values.size(),
                values.data(), &exception);
        }
    } else if (document.isCurrent) {
        JSValueRef exception = nullptr;
        JSEvaluateScript(context, makeJSString(notification->eventScript).get(), nullptr, nullptr, 1, &exception);
    }
    if (!isStreamed)
        answerNotification(message, true);
}

}
