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
        m_connection->sendReply(message.id, g_variant_new_boolean(isDelivered));
}

void Extension::deliverNotification(Document& document, Message& message)
{
    auto* context = document.context.get();
    GVariant* payload = message.payload.get();
    auto origin = NotificationQueue::originOf(message);
    if (!origin)
        return answerNotification(message, false);
    if (m_deferred.isSilenced(origin->object, origin->generation))
        return answerNotification(message, false);
    if (origin->object < document.firstHandle && !document.wrappers.contains(origin->object))
        return answerNotification(message, false);
    GVariant* objectMember;
    guint32 callbackField;
    const char* relayName;
    GVariant* extraArguments;
    g_variant_get(payload, "(tvut&s@av@ay)", nullptr, &objectMember, &callbackField, nullptr, &relayName,
        &extraArguments, nullptr);
    GVariantPtr ownedObject(objectMember);
    GVariantPtr ownedArguments(extraArguments);
    std::string relayFunction = relayName;
    auto protect = document.shared_from_this();
    // The wrapper is made whatever form the page hears, so the shell's count of what the page
    // holds stays true; this stack keeps it from the collector until the call.
    JSValueRef object = m_codec.decode(document, objectMember);
    // A data notice is answered as its delivery begins: the page's receivedLength then counts it.
    bool isStreamed = message.flags & Streamed;
    if (isStreamed)
        answerNotification(message, true);
    // Which callback is set is read now, as the page hears the notification.
    JSValueRef callback = call(
        document, MessageKind::GetField, g_variant_new("(ttu)", document.pageId, origin->object, callbackField), false);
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
        GVariantPtr script(g_variant_get_child_value(payload, 6));
        gsize length = 0;
        auto* text = static_cast<const char*>(g_variant_get_fixed_array(script.get(), &length, 1));
        JSValueRef exception = nullptr;
        JSEvaluateScript(context, makeJSString({ text ? text : "", length }).get(), nullptr, nullptr, 1, &exception);
    }
    if (!isStreamed)
        answerNotification(message, true);
}

}
