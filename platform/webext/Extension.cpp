#include "platform/webext/Extension.h"
#include "platform/web/bridge/TrustedDocument.h"
#include "platform/webext/Bootstrap.js.h"
#include "platform/webext/BootstrapNatives.h"
#include "platform/webext/LoadFailureReporting.h"
#include "platform/webext/ScriptCalls.h"
#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace Foyer {
namespace {

    JSGlobalContextRef javaScriptContext(WebKitFrame* frame)
    {
        // The C API's context of the frame's main world. WebKit marks this way in as deprecated in
        // favour of its GLib API, whose object per value is what the bridge cannot afford.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return webkit_frame_get_javascript_context_for_script_world(frame, webkit_script_world_get_default());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

}

// How long a page's call waits for a frame the shell asked for: as long as the shell waits.
constexpr int64_t frameWaitMicroseconds = 500'000;

Extension& extension()
{
    // Never destroyed: at exit the engine may be gone before the values the pages lent us.
    alignas(Extension) static unsigned char storage[sizeof(Extension)];
    static Extension* instance = std::construct_at(reinterpret_cast<Extension*>(storage));
    return *instance;
}

ConsoleLineFlow::Admission ConsoleLineFlow::admit(uint64_t page)
{
    if (m_sent - m_handled >= maximumInFlight) {
        ++m_dropped[page];
        return Admission::Dropped;
    }
    ++m_sent;
    if (m_lastAsking > m_handled && m_sent - m_lastAsking < answerEvery)
        return Admission::Sent;
    m_lastAsking = m_sent;
    return Admission::SentAskingForAnswer;
}

std::unordered_map<uint64_t, uint64_t> ConsoleLineFlow::didHandle(uint64_t line)
{
    m_handled = std::max(m_handled, line);
    return std::exchange(m_dropped, {});
}

void Extension::sendConsoleMessage(const Messages::ConsoleMessage& message)
{
    auto admission = m_consoleLines.admit(message.page);
    if (admission == ConsoleLineFlow::Admission::Dropped)
        return;
    if (admission == ConsoleLineFlow::Admission::Sent) {
        m_connection->send(message.kind, 0, message.write());
        return;
    }
    // Streamed: answered as the shell takes it in hand, like a data notice as its delivery begins.
    // An error answers it too; the shell has read that far.
    m_connection->sendRequest(message.kind, Streamed, message.write(), [line = m_consoleLines.lastSent()](Reply&&) {
        if (extension().isConnected())
            extension().consoleLinesHandled(line);
    });
}

void Extension::consoleLinesHandled(uint64_t line)
{
    // One past the engine's numbering of sources: the extension's own count, in `line`, of the
    // lines a page lost. It goes beside the bound: the shell has just made room.
    constexpr uint32_t droppedLinesSource = 5;
    for (auto [page, dropped] : m_consoleLines.didHandle(line)) {
        auto count = static_cast<uint32_t>(std::min<uint64_t>(dropped, std::numeric_limits<uint32_t>::max()));
        Messages::ConsoleMessage notice { page, droppedLinesSource, 1, "", "", count };
        m_connection->send(notice.kind, 0, notice.write());
    }
}

bool Extension::connect(const char* socketPath, const char* token, RequestPolicy requestPolicy)
{
    m_requestPolicy = std::move(requestPolicy);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || strlen(socketPath) >= sizeof(address.sun_path)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    strcpy(address.sun_path, socketPath);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        close(fd);
        return false;
    }
    m_connection = std::make_shared<BridgeConnection>(fd, *this);
    auto reply = m_connection->sendRequest(
        Messages::Hello::kind, SharesMemory, Messages::Hello { token }.write(), WaitMode::Blocking);
    // The shell's answer, once per connection: what each class shows, and under which names.
    auto descriptions = reply ? readClassDescriptions(*reply) : std::nullopt;
    if (!descriptions) {
        m_connection->close();
        return false;
    }
    describeClasses(std::move(*descriptions));
    m_connection->startWatching();
    return true;
}

DocumentPtr Extension::currentDocument(uint64_t pageId)
{
    auto it = m_documents.find(pageId);
    return it == m_documents.end() ? nullptr : it->second;
}

Document* Extension::documentFor(JSContextRef context) const
{
    auto it = m_documentsByContext.find(JSContextGetGlobalContext(context));
    return it == m_documentsByContext.end() ? nullptr : it->second;
}

void Extension::retireDocument(Document& document)
{
    // Its wrappers die with it; the shell may let go of what they stood for.
    document.isCurrent = false;
    m_documentsByContext.erase(document.context.get());
    if (!m_connection || !m_connection->isOpen() || document.generations.empty())
        return;
    Messages::ReleaseObjects released;
    for (auto& [generation, entry] : document.generations)
        released.releases.push_back({ entry.handle, entry.receipts });
    document.generations.clear();
    document.wrappers.clear();
    m_connection->send(Messages::ReleaseObjects::kind, 0, released.write());
}

Reply Extension::sendCall(Document& document, MessageKind kind, GVariant* payload, bool keepsEventLoopRunning)
{
    GVariantPtr owned = adoptVariant(payload);
    return sendCall(
        document, kind, g_variant_get_type_string(owned.get()), wireBytesOf(owned.get()), keepsEventLoopRunning);
}

Reply Extension::sendCall(
    Document& document, MessageKind kind, std::string_view type, WireBytes payload, bool keepsEventLoopRunning)
{
    if (!m_connection || !m_connection->isOpen() || !document.isCurrent)
        return std::nullopt;
    m_pendingCalls.push_back(keepsEventLoopRunning);
    // What was held back goes out while this call waits, even when this call was made from
    // inside a delivery: a dialog opened there must not hold up the other pages' events.
    if (keepsEventLoopRunning)
        scheduleDeferredDelivery();
    auto reply = m_connection->sendRequest(kind, keepsEventLoopRunning ? KeepsEventLoopRunning : 0, type, payload,
        keepsEventLoopRunning ? WaitMode::EventLoop : WaitMode::Blocking);
    m_pendingCalls.pop_back();
    return reply;
}

JSValueRef Extension::call(Document& document, MessageKind kind, GVariant* payload, bool keepsEventLoopRunning)
{
    GVariantPtr owned = adoptVariant(payload);
    return call(
        document, kind, g_variant_get_type_string(owned.get()), wireBytesOf(owned.get()), keepsEventLoopRunning);
}

JSValueRef Extension::call(
    Document& document, MessageKind kind, std::string_view type, WireBytes payload, bool keepsEventLoopRunning)
{
    auto reply = sendCall(document, kind, type, payload, keepsEventLoopRunning);
    scheduleDeferredDelivery();
    if (!reply)
        return JSValueMakeUndefined(document.context.get());
    return m_codec.decode(document, reply->bytes(), reply->type());
}

JSValueRef Extension::callSilencing(Document& document, uint64_t object, GVariant* payload, bool keepsEventLoopRunning)
{
    auto reply = sendCall(document, Messages::Invoke::kind, payload, keepsEventLoopRunning);
    JSValueRef result = JSValueMakeUndefined(document.context.get());
    if (auto silencing = reply ? Messages::SilencingInvokeReply::read(*reply) : std::nullopt) {
        // Before anything waiting is delivered: the page hears nothing more of those runs.
        silenceNotifications(object, silencing->generation);
        result = m_codec.decode(document, silencing->result.get());
    }
    scheduleDeferredDelivery();
    return result;
}

void Extension::released(Document& document, uint64_t generation)
{
    auto it = document.generations.find(generation);
    if (it == document.generations.end())
        return;
    auto entry = it->second;
    document.generations.erase(it);
    auto wrapper = document.wrappers.find(entry.handle);
    if (wrapper != document.wrappers.end() && wrapper->second.generation == generation)
        document.wrappers.erase(wrapper);
    // Wrappers die by the hundred in one collection: the shell hears of them in one message
    // once the page is back in its event loop, not with one wake-up each.
    m_pendingReleases.releases.push_back({ entry.handle, entry.receipts });
    runWhenIdle<&Extension::m_releaseSource, &Extension::sendPendingReleases>();
}

void Extension::sendPendingReleases()
{
    if (m_pendingReleases.releases.empty())
        return;
    if (m_connection && m_connection->isOpen())
        m_connection->send(Messages::ReleaseObjects::kind, 0, m_pendingReleases.write());
    m_pendingReleases.releases.clear();
}

bool Extension::refusesRequest(WebKitWebPage* page, WebKitURIRequest* request)
{
    const char* documentURI = webkit_web_page_get_uri(page);
    const char* requestURI = webkit_uri_request_get_uri(request);
    if (!documentURI || !requestURI)
        return false;
    auto* headers = webkit_uri_request_get_http_headers(request);
    const char* destination = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    auto refusal = m_requestPolicy.refusal(documentURI, requestURI, destination ? destination : "");
    if (!refusal)
        return false;
    GCharPtr line(g_utf8_make_valid(refusal->c_str(), -1));
    if (m_connection && m_connection->isOpen())
        m_connection->send(Messages::Log::kind, 0, Messages::Log { line.get() }.write());
    return true;
}

void Extension::windowObjectCleared(WebKitWebPage* page, WebKitFrame* frame)
{
    JSGlobalContextRef context = javaScriptContext(frame);
    if (!context)
        return;
    if (!webkit_frame_is_main_frame(frame)) {
        // An inner frame's dialogs show nothing and answer at once.
        evaluate(context,
            "window.alert = function () {}; window.confirm = function () { return false; };"
            " window.prompt = function () { return null; };");
        return;
    }
    uint64_t pageId = webkit_web_page_get_id(page);
    forgetLoadFailures(pageId);
    if (auto previous = currentDocument(pageId)) {
        retireDocument(*previous);
        m_documents.erase(pageId);
    }
    if (!m_connection || !m_connection->isOpen())
        return;

    const char* uri = webkit_frame_get_uri(frame);
    bool isTrusted = uri && isTrustedDocumentURI(uri, m_requestPolicy.trustedFolders);
    GCharPtr validURI(g_utf8_make_valid(uri ? uri : "", -1));
    // The empty document every view begins with, and the shell's warm-up view keeps, is no
    // document a page was refused.
    if (!isTrusted && std::string_view(validURI.get()) != "about:blank") {
        std::string line = std::string("Refused the installer object to ") + validURI.get();
        m_connection->send(Messages::Log::kind, 0, Messages::Log { line }.write());
    }
    ++m_documentSetUps;
    auto reply = m_connection->sendRequest(Messages::PageDocument::kind, 0,
        Messages::PageDocument { pageId, validURI.get(), isTrusted }.write(), WaitMode::Blocking);
    --m_documentSetUps;
    scheduleDeferredDelivery();
    auto answer = reply ? Messages::PageDocumentReply::read(*reply) : std::nullopt;
    if (!answer)
        return;

    JSObjectSetProperty(context, JSContextGetGlobalObject(context), makeJSString("name").get(),
        makeStringValue(context, answer->frameName), 0, nullptr);
    GVariant* global = answer->global.get();
    if (!isTrusted || !g_variant_is_of_type(global, G_VARIANT_TYPE(WireType::shellObject)))
        return;

    if (auto document = installGlobals(pageId, context, global))
        document->firstHandle = answer->firstHandle;
}

DocumentPtr Extension::installGlobals(uint64_t pageId, JSGlobalContextRef context, GVariant* global)
{
    auto document = std::make_shared<Document>();
    document->pageId = pageId;
    document->context = GlobalContext(context);
    JSObjectRef native = makeBootstrapNatives(context);

    JSValueRef exception = nullptr;
    JSValueRef bootstrap = evaluate(context, bootstrapScript, "foyer:bootstrap", &exception);
    JSValueRef helpers = nullptr;
    if (!exception && JSValueIsObject(context, bootstrap)) {
        JSValueRef arguments[] = { native, makeStringValue(context, m_descriptionText) };
        helpers = JSObjectCallAsFunction(
            context, JSValueToObject(context, bootstrap, nullptr), nullptr, 2, arguments, &exception);
    }
    if (exception || !helpers || !JSValueIsObject(context, helpers)) {
        g_warning("Foyer: the page bridge could not be set up: %s",
            exception ? utf8(context, exception).c_str() : "no helpers");
        return nullptr;
    }
    JSObjectRef helperObject = JSValueToObject(context, helpers, nullptr);
    auto helper = [&](const char* name) { return ProtectedValue(context, propertyOf(context, helperObject, name)); };
    document->wrap = helper("wrap");
    document->deref = helper("deref");
    document->handleOf = helper("handleOf");
    document->dateValue = helper("dateValue");
    document->dispatch = helper("dispatch");
    document->afterFrame = helper("afterFrame");
    m_documents[pageId] = document;
    m_documentsByContext[context] = document.get();

    JSValueRef installer = m_codec.decode(*document, global);
    JSObjectSetProperty(
        context, JSContextGetGlobalObject(context), makeJSString("installer").get(), installer, 0, nullptr);
    for (auto& script : m_relayScripts)
        evaluate(context, script.c_str());
    return document;
}

void Extension::connectionDidReceiveRequest(BridgeConnection&, Message&& message)
{
    if (message.kind == Messages::ReleaseScriptObjects::kind) {
        if (auto released = Messages::ReleaseScriptObjects::read(message.payload)) {
            for (uint64_t handle : released->objects)
                m_codec.releaseScriptObject(handle);
        }
        return;
    }
    // Inside WebKit's own callback no page script runs: a listener that opened a dialog there
    // would hold up every other page's loading with it. (An event no call asked for waits with
    // the notifications, below.)
    if (message.kind == MessageKind::DispatchEvent && m_documentSetUps && !(message.flags & DeliverWhenIdle)) {
        m_deferredEvents.push_back(std::move(message));
        return;
    }
    // A notification waits until the page's script is back in its event loop, or waits in a
    // call that keeps it running; without this an event would fire between two statements.
    if ((message.flags & DeliverWhenIdle) && (!canDeliverNotifications() || !m_deferred.isEmpty())) {
        m_deferred.push(std::move(message));
        if (canDeliverNotifications())
            deliverDeferred();
        return;
    }
    handleRequest(message);
}

Extension::RequestHandler Extension::requestHandler(MessageKind kind)
{
    // One handler per kind the shell sends a page.
    switch (kind) {
    case MessageKind::DispatchEvent:
        return &Extension::dispatchEvent;
    case MessageKind::Notify:
        return &Extension::deliverNotification;
    case MessageKind::GetScriptProperty:
    case MessageKind::GetScriptIndex:
    case MessageKind::ScriptObjectToString:
        return &Extension::getScriptValue;
    case MessageKind::AwaitFrame:
        return &Extension::awaitFrame;
    default:
        return nullptr;
    }
}

void Extension::handleRequest(Message& message)
{
    auto handler = requestHandler(message.kind);
    DocumentPtr document = handler ? currentDocument(Messages::pageOfCall(message.payload)) : nullptr;
    if (!document) {
        if (message.kind == MessageKind::Notify)
            answerNotification(message, false);
        else
            m_connection->sendErrorReply(message.id);
        return;
    }
    (this->*handler)(*document, message);
}

void Extension::dispatchEvent(Document& document, Message& message)
{
    auto* context = document.context.get();
    auto event = Messages::DispatchEvent::read(message.payload);
    if (!event)
        return m_connection->sendErrorReply(message.id);
    callFunction(context, document.dispatch, { makeStringValue(context, event->text) });
    m_connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
}

void Extension::getScriptValue(Document& document, Message& message)
{
    auto* context = document.context.get();
    auto property = message.kind == MessageKind::GetScriptProperty ? Messages::GetScriptProperty::read(message.payload)
                                                                   : std::nullopt;
    auto index
        = message.kind == MessageKind::GetScriptIndex ? Messages::GetScriptIndex::read(message.payload) : std::nullopt;
    auto toString = message.kind == MessageKind::ScriptObjectToString
        ? Messages::ScriptObjectToString::read(message.payload)
        : std::nullopt;
    const ProtectedValue* scriptObject = nullptr;
    if (property)
        scriptObject = m_codec.scriptObject(property->object);
    else if (index)
        scriptObject = m_codec.scriptObject(index->object);
    else if (toString)
        scriptObject = m_codec.scriptObject(toString->object);
    if (!scriptObject)
        return m_connection->sendErrorReply(message.id);
    if (toString) {
        auto text = utf8(context, scriptObject->get());
        return m_connection->sendReply(message.id, Messages::ScriptObjectToStringReply { text }.write());
    }
    JSObjectRef object = scriptObject->object();
    JSValueRef result = nullptr;
    JSValueRef exception = nullptr;
    if (object && property)
        result = JSObjectGetProperty(context, object, makeJSString(property->name).get(), &exception);
    else if (object)
        result = JSObjectGetPropertyAtIndex(context, object, index->index, &exception);
    m_connection->sendReply(message.id, m_codec.encode(document, exception ? nullptr : result));
}

void Extension::awaitFrame(Document& document, Message& message)
{
    auto* context = document.context.get();
    JSObjectRef afterFrame = document.afterFrame.object();
    if (!afterFrame)
        return m_connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    JSValueRef id = JSValueMakeNumber(context, static_cast<double>(message.id));
    JSValueRef exception = nullptr;
    m_awaitedFrames.insert(message.id);
    JSObjectCallAsFunction(context, afterFrame, nullptr, 1, &id, &exception);
    if (exception) {
        m_awaitedFrames.erase(message.id);
        return m_connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    }
    // Asked for by a short call, a navigation's (one asked for from outside any call waits for
    // the event loop, like a notification): the process renders nothing until the call
    // returns, so it serves its event loop for as long as the frame takes, on the clock. What
    // runs meanwhile is what runs in a long call: the engine's rendering, the pages'
    // animation-frame callbacks, input, promise jobs, timers (none when the call came from a
    // timer), but no notification.
    if (!(message.flags & DeliverWhenIdle) && !m_pendingCalls.empty() && !m_pendingCalls.back()) {
        auto requestId = message.id;
        m_connection->waitUntilTime(
            [&] { return !m_awaitedFrames.contains(requestId); }, g_get_monotonic_time() + frameWaitMicroseconds);
        m_awaitedFrames.erase(requestId);
    }
}

void Extension::frameDidRender(uint64_t requestId)
{
    // The frame's callbacks run as the engine begins to render it; the frame itself goes to the
    // view when that task ends.
    m_renderedFrames.push_back(requestId);
    runWhenIdle<&Extension::m_frameSource, &Extension::answerRenderedFrames>();
}

void Extension::answerRenderedFrames()
{
    for (uint64_t requestId : std::exchange(m_renderedFrames, {})) {
        m_awaitedFrames.erase(requestId);
        if (isConnected())
            m_connection->sendReply(requestId, g_variant_new_tuple(nullptr, 0));
    }
}

void Extension::documentDidLoad(Document& document)
{
    // From the event loop: the load event's other listeners run first.
    m_loadedDocuments.push_back(document.shared_from_this());
    runWhenIdle<&Extension::m_loadSource, &Extension::reportLoadedDocuments>();
}

void Extension::reportLoadedDocuments()
{
    auto loaded = std::move(m_loadedDocuments);
    m_loadedDocuments.clear();
    for (auto& document : loaded) {
        if (document->isCurrent && isConnected())
            m_connection->send(
                Messages::DocumentLoaded::kind, 0, Messages::DocumentLoaded { document->pageId }.write());
    }
}

void Extension::connectionDidClose(BridgeConnection&)
{
    m_deferred.clear();
    m_deferredEvents.clear();
    m_pendingReleases.releases.clear();
    m_loadedDocuments.clear();
    m_awaitedFrames.clear();
    m_renderedFrames.clear();
}

void Extension::describeClasses(ClassDescriptions&& descriptions)
{
    m_classes = std::move(descriptions.classes);
    m_descriptionText = std::move(descriptions.text);
    m_relayScripts = std::move(descriptions.relayScripts);
}

BridgeConnection& Extension::attach(int fd)
{
    m_consoleLines = {};
    m_connection = std::make_shared<BridgeConnection>(fd, *this);
    m_connection->startWatching();
    return *m_connection;
}

void Extension::detach()
{
    if (m_connection)
        m_connection->close();
    m_connection.reset();
}

void Extension::forgetPageValues()
{
    m_codec.releaseScriptObjects();
    m_deferred.clear();
    for (auto& [page, document] : m_documents) {
        document->wrappers.clear();
        document->generations.clear();
    }
}

}
