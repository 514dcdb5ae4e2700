// The web process side of the bridge: gives trusted documents their `installer` global, forwards
// every use of a shell object to the shell synchronously, and runs the shell's requests in pages.

#include "platform/web/bridge/BridgeConnection.h"
#include "platform/web/bridge/TrustedDocument.h"
#include "platform/webext/Bootstrap.js.h"
#include "platform/webext/ClassDescriptions.h"
#include "platform/webext/JavaScriptCoreOwnership.h"
#include "platform/webext/NotificationQueue.h"
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace Foyer {
namespace {

    class Extension;
    Extension& extension();

    // One main-frame document of one page. Shared with the calls its scripts are making, which can
    // outlive the page's move to another document.
    struct Document : std::enable_shared_from_this<Document> {
        uint64_t pageId;
        GlobalContext context;
        // The bootstrap's functions.
        ProtectedValue wrap;
        ProtectedValue deref;
        ProtectedValue handleOf;
        ProtectedValue dateValue;
        ProtectedValue dispatch;
        ProtectedValue afterFrame;
        bool isCurrent { true };
        // The handles the shell gave out before this document: a notice of one such object that the
        // document never met comes from the document before it.
        uint64_t firstHandle { 0 };
        // The shell objects the page has a wrapper of, each with a weak reference to it: one per
        // object, so identity holds.
        struct Wrapper {
            uint32_t classIndex;
            uint64_t generation;
            ProtectedValue reference;
        };
        std::unordered_map<uint64_t, Wrapper> wrappers; // by shell handle
        struct Generation {
            uint64_t handle;
            uint32_t receipts;
        };
        std::unordered_map<uint64_t, Generation> generations;
        uint64_t nextGeneration { 1 };
    };
    using DocumentPtr = std::shared_ptr<Document>;

    class Extension final : public BridgeConnectionClient {
    public:
        bool connect(const char* socketPath, const char* token, const char* trustedDirectory);
        void windowObjectCleared(WebKitWebPage*, WebKitFrame*);
        bool isConnected() const { return m_connection && m_connection->isOpen(); }
        void sendConsoleMessage(GVariant* payload) { m_connection->send(MessageKind::ConsoleMessage, 0, payload); }
        // The `installer` global, the relay functions and the bridge's natives on a trusted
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
        GVariant* encode(Document&, JSValueRef);
        JSValueRef decode(Document&, GVariant*);
        // Without GVariant: appends the value's serialised form to `writer` (at an 8-aligned end,
        // as a variant's content starts) and gives its type; reads one value of type `type`.
        std::string_view encode(Document&, JSValueRef, WireWriter&);
        JSValueRef decode(Document&, WireBytes, std::string_view type, unsigned depth = 0);
        // Values as an "av": a call's own arguments, or the elements of a script array.
        void encodeList(Document&, std::span<const JSValueRef>, WireWriter&);
        void encodeArray(Document&, JSValueRef array, WireWriter&);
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
            return !m_documentSetUps
                && (!m_deferredEvents.empty() || (!m_deferred.isEmpty() && canDeliverNotifications()));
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

        std::shared_ptr<BridgeConnection> m_connection;
        std::string m_trustedDirectory;
        std::string m_descriptionText;
        std::vector<ClassDescription> m_classes;
        std::unordered_map<uint64_t, DocumentPtr> m_documents; // by page
        std::unordered_map<JSGlobalContextRef, Document*> m_documentsByContext;
        std::unordered_map<uint64_t, ProtectedValue> m_scriptObjects; // page values the shell holds
        uint64_t m_nextScriptObject { 1 };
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
        struct Release {
            uint64_t handle;
            uint32_t receipts;
        };
        std::vector<Release> m_pendingReleases;
        guint m_releaseSource { 0 };
        std::vector<DocumentPtr> m_loadedDocuments;
        guint m_loadSource { 0 };
        // The shell's requests for a frame that has not been rendered yet.
        std::unordered_set<uint64_t> m_awaitedFrames;
        std::vector<uint64_t> m_renderedFrames;
        guint m_frameSource { 0 };
    };

    // How long a page's call waits for a frame the shell asked for: as long as the shell waits.
    constexpr int64_t frameWaitMicroseconds = 500'000;

    Extension& extension()
    {
        // Never destroyed: at exit the engine may be gone before the values the pages lent us.
        alignas(Extension) static unsigned char storage[sizeof(Extension)];
        static Extension* instance = std::construct_at(reinterpret_cast<Extension*>(storage));
        return *instance;
    }

    // A handle or an index as the bootstrap passes it back; 0 for anything no such number can be.
    uint64_t handleFromValue(JSContextRef context, JSValueRef value)
    {
        if (!value || !JSValueIsNumber(context, value))
            return 0;
        double number = JSValueToNumber(context, value, nullptr);
        return number >= 0 && number < 0x1p64 ? static_cast<uint64_t>(number) : 0;
    }

    JSValueRef evaluate(
        JSContextRef context, const char* script, const char* sourceURL = nullptr, JSValueRef* exception = nullptr)
    {
        JSValueRef ignored = nullptr;
        auto url = sourceURL ? makeJSString(sourceURL) : nullptr;
        return JSEvaluateScript(
            context, makeJSString(script).get(), nullptr, url.get(), 1, exception ? exception : &ignored);
    }

    // `function(arguments...)`; undefined when it throws.
    JSValueRef callFunction(JSContextRef context, const ProtectedValue& function, JSObjectRef self,
        std::initializer_list<JSValueRef> arguments)
    {
        JSObjectRef object = function.object();
        if (!object)
            return JSValueMakeUndefined(context);
        JSValueRef exception = nullptr;
        JSValueRef result
            = JSObjectCallAsFunction(context, object, self, arguments.size(), arguments.begin(), &exception);
        return exception || !result ? JSValueMakeUndefined(context) : result;
    }

    JSValueRef callFunction(
        JSContextRef context, const ProtectedValue& function, std::initializer_list<JSValueRef> arguments)
    {
        return callFunction(context, function, nullptr, arguments);
    }

    bool Extension::connect(const char* socketPath, const char* token, const char* trustedDirectory)
    {
        m_trustedDirectory = trustedDirectory;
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
            MessageKind::Hello, SharesMemory, g_variant_new("(s)", token), WaitMode::Blocking);
        // The shell's answer, once per connection: what each class shows, and under which names.
        auto descriptions = readClassDescriptions(reply ? reply->get() : nullptr);
        if (!descriptions) {
            m_connection->close();
            return false;
        }
        m_classes = std::move(descriptions->classes);
        m_descriptionText = std::move(descriptions->text);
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
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(tu)"));
        for (auto& [generation, entry] : document.generations)
            g_variant_builder_add(&builder, "(tu)", entry.handle, entry.receipts);
        document.generations.clear();
        document.wrappers.clear();
        m_connection->send(MessageKind::ReleaseObjects, 0, g_variant_builder_end(&builder));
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
        return decode(document, reply->bytes(), reply->type());
    }

    JSValueRef Extension::callSilencing(
        Document& document, uint64_t object, GVariant* payload, bool keepsEventLoopRunning)
    {
        auto reply = sendCall(document, MessageKind::Invoke, payload, keepsEventLoopRunning);
        JSValueRef result = JSValueMakeUndefined(document.context.get());
        if (reply && g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(vt)"))) {
            GVariant* value;
            guint64 generation;
            g_variant_get(reply->get(), "(vt)", &value, &generation);
            GVariantPtr ownedValue(value);
            // Before anything waiting is delivered: the page hears nothing more of those runs.
            silenceNotifications(object, generation);
            result = decode(document, value);
        }
        scheduleDeferredDelivery();
        return result;
    }

    GVariant* Extension::encode(Document& document, JSValueRef value)
    {
        WireWriter writer;
        auto type = encode(document, value, writer);
        return newVariantFrom(type, writer);
    }

    std::string_view Extension::encode(Document& document, JSValueRef value, WireWriter& writer)
    {
        auto* context = document.context.get();
        switch (value ? JSValueGetType(context, value) : kJSTypeUndefined) {
        case kJSTypeUndefined:
            return WireType::undefined;
        case kJSTypeNull:
            writer.appendByte(0);
            return WireType::null;
        case kJSTypeBoolean:
            writer.appendBoolean(JSValueToBoolean(context, value));
            return WireType::boolean;
        case kJSTypeNumber:
            writer.appendDouble(JSValueToNumber(context, value, nullptr));
            return WireType::number;
        case kJSTypeString: {
            auto text = utf8(context, value);
            writer.appendBytes(text.data(), text.size());
            return WireType::string;
        }
        case kJSTypeObject: {
            if (JSValueGetTypedArrayType(context, value, nullptr) == kJSTypedArrayTypeUint8Array) {
                auto data = typedArrayBytes(context, value);
                writer.appendBytes(data.data(), data.size());
                return WireType::bytes;
            }
            if (JSValueIsArray(context, value))
                break;
            // A shell object's proxy (callable for jobs and downloads) stands for the shell object.
            JSValueRef handle = callFunction(context, document.handleOf, { value });
            if (JSValueIsNumber(context, handle)) {
                auto shellHandle = handleFromValue(context, handle);
                auto it = document.wrappers.find(shellHandle);
                if (it != document.wrappers.end()) {
                    writer.appendUint64(shellHandle);
                    writer.appendUint32(it->second.classIndex);
                    writer.align(8);
                    return WireType::shellObject;
                }
            }
            if (JSValueIsDate(context, value)) {
                JSValueRef time = callFunction(context, document.dateValue, { value });
                if (JSValueIsNumber(context, time)) {
                    writer.appendInt64(static_cast<int64_t>(JSValueToNumber(context, time, nullptr)));
                    return WireType::date;
                }
            }
            break;
        }
        default:
            break;
        }
        bool isFunction
            = JSValueIsObject(context, value) && JSObjectIsFunction(context, JSValueToObject(context, value, nullptr));
        uint64_t handle = m_nextScriptObject++;
        m_scriptObjects.emplace(handle, ProtectedValue(context, value));
        writer.appendUint64(handle);
        writer.appendBoolean(isFunction);
        writer.align(8);
        return WireType::scriptObject;
    }

    JSValueRef Extension::decode(Document& document, GVariant* value)
    {
        return decode(document, wireBytesOf(value), g_variant_get_type_string(value));
    }

    JSValueRef Extension::decode(Document& document, WireBytes value, std::string_view type, unsigned depth)
    {
        auto* context = document.context.get();
        if (type == WireType::undefined)
            return JSValueMakeUndefined(context);
        if (type == WireType::boolean) {
            auto boolean = readWireFixed<uint8_t>(value);
            return boolean ? JSValueMakeBoolean(context, *boolean != 0) : JSValueMakeNull(context);
        }
        if (type == WireType::number) {
            auto number = readWireFixed<double>(value);
            return number ? JSValueMakeNumber(context, *number) : JSValueMakeNull(context);
        }
        if (type == WireType::string)
            return makeStringValue(context, { reinterpret_cast<const char*>(value.data()), value.size() });
        if (type == WireType::date) {
            auto milliseconds = readWireFixed<int64_t>(value);
            if (!milliseconds)
                return JSValueMakeNull(context);
            // The engine's own Date, whatever the page made of its global.
            JSValueRef time = JSValueMakeNumber(context, static_cast<double>(*milliseconds));
            JSObjectRef date = JSObjectMakeDate(context, 1, &time, nullptr);
            return date ? date : JSValueMakeNull(context);
        }
        if (type == WireType::bytes) {
            JSObjectRef array = JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, value.size(), nullptr);
            if (!array)
                return JSValueMakeNull(context);
            if (!value.empty())
                memcpy(static_cast<uint8_t*>(JSObjectGetTypedArrayBytesPtr(context, array, nullptr))
                        + JSObjectGetTypedArrayByteOffset(context, array, nullptr),
                    value.data(), value.size());
            return array;
        }
        if (type == WireType::list) {
            if (depth >= WireType::maximumReadDepth)
                return JSValueMakeNull(context);
            WireArrayReader elements(value);
            // Elements go straight into the array, which the collector sees on this stack.
            JSObjectRef array = JSObjectMakeArray(context, 0, nullptr, nullptr);
            for (size_t i = 0; i < elements.count(); ++i) {
                auto element = readWireVariant(elements.element(i));
                JSValueRef decoded
                    = element ? decode(document, element->content, element->type, depth + 1) : JSValueMakeNull(context);
                JSObjectSetPropertyAtIndex(context, array, static_cast<unsigned>(i), decoded, nullptr);
            }
            return array;
        }
        if (value.size() != WireType::handleTupleSize)
            return JSValueMakeNull(context);
        if (type == WireType::shellObject) {
            auto handle = readWireMember<uint64_t>(value, 0);
            auto classIndex = readWireMember<uint32_t>(value, 8);
            // One wrapper per shell object per page, so identity holds.
            auto it = document.wrappers.find(handle);
            if (it != document.wrappers.end()) {
                JSValueRef existing = callFunction(context, document.deref, it->second.reference.object(), {});
                if (JSValueIsObject(context, existing)) {
                    ++document.generations[it->second.generation].receipts;
                    return existing;
                }
            }
            if (classIndex >= m_classes.size())
                return JSValueMakeNull(context);
            uint64_t generation = document.nextGeneration++;
            JSValueRef reference = callFunction(context, document.wrap,
                { JSValueMakeNumber(context, static_cast<double>(handle)), JSValueMakeNumber(context, classIndex),
                    JSValueMakeNumber(context, static_cast<double>(generation)) });
            JSValueRef wrapper = JSValueIsObject(context, reference)
                ? callFunction(context, document.deref, JSValueToObject(context, reference, nullptr), {})
                : nullptr;
            if (!wrapper || !JSValueIsObject(context, wrapper))
                return JSValueMakeNull(context);
            document.generations[generation] = { handle, 1 };
            document.wrappers[handle] = { classIndex, generation, ProtectedValue(context, reference) };
            return wrapper;
        }
        if (type == WireType::scriptObject) {
            auto it = m_scriptObjects.find(readWireMember<uint64_t>(value, 0));
            if (it != m_scriptObjects.end())
                return it->second.get();
            return JSValueMakeUndefined(context);
        }
        return JSValueMakeNull(context);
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
        m_pendingReleases.push_back({ entry.handle, entry.receipts });
        runWhenIdle<&Extension::m_releaseSource, &Extension::sendPendingReleases>();
    }

    void Extension::sendPendingReleases()
    {
        if (m_pendingReleases.empty())
            return;
        if (m_connection && m_connection->isOpen()) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(tu)"));
            for (auto& release : m_pendingReleases)
                g_variant_builder_add(&builder, "(tu)", release.handle, release.receipts);
            m_connection->send(MessageKind::ReleaseObjects, 0, g_variant_builder_end(&builder));
        }
        m_pendingReleases.clear();
    }

    void Extension::silenceNotifications(uint64_t object, uint64_t generation)
    {
        m_deferred.silence(object, generation, [&](Message& message) { answerNotification(message, false); });
    }

    // The native half of the functions the bootstrap gets, with the document they serve.
    using Arguments = std::span<const JSValueRef>;

    JSValueRef argumentAt(Arguments arguments, size_t index)
    {
        return index < arguments.size() ? arguments[index] : nullptr;
    }

    uint64_t numberArgument(JSContextRef context, Arguments arguments, size_t index)
    {
        return handleFromValue(context, argumentAt(arguments, index));
    }

    // The bootstrap's own array of a call's arguments.
    void Extension::encodeArray(Document& document, JSValueRef array, WireWriter& writer)
    {
        auto* context = document.context.get();
        static JSStringRef lengthName = JSStringCreateWithUTF8CString("length");
        // The array holds its elements for the collector while they are encoded.
        std::vector<JSValueRef> elements;
        if (array && JSValueIsArray(context, array)) {
            JSObjectRef object = JSValueToObject(context, array, nullptr);
            auto length = static_cast<unsigned>(
                JSValueToNumber(context, JSObjectGetProperty(context, object, lengthName, nullptr), nullptr));
            for (unsigned i = 0; i < length; ++i)
                elements.push_back(JSObjectGetPropertyAtIndex(context, object, i, nullptr));
        }
        encodeList(document, elements, writer);
    }

    void Extension::encodeList(Document& document, std::span<const JSValueRef> values, WireWriter& writer)
    {
        writer.beginArray();
        for (JSValueRef value : values) {
            writer.beginElement();
            writer.endElement(encode(document, value, writer));
        }
        writer.endArray();
    }

    GVariant* encodeArray(Document& document, JSValueRef array)
    {
        WireWriter writer;
        extension().encodeArray(document, array, writer);
        return newVariantFrom(WireType::list, writer);
    }

    std::string validStringArgument(JSContextRef context, Arguments arguments, size_t index)
    {
        auto* value = argumentAt(arguments, index);
        return value ? utf8(context, value) : std::string();
    }

    // One method of one shell object, as the page's wrapper hands it out: a native function of its
    // own, so a call goes from the page's arguments to the wire with no script frame, no array of
    // its arguments and no numbers to convert in between.
    struct BoundMethod {
        uint32_t classIndex;
        uint64_t handle;
        uint32_t methodIndex;
    };

    JSValueRef invokeMethod(Document& document, const BoundMethod& method, Arguments arguments)
    {
        auto& classes = extension().classes();
        bool isKnown = method.classIndex < classes.size();
        bool keepsRunning = isKnown && classes[method.classIndex].keepsEventLoopRunning(method.methodIndex);
        // (ttuav), written by hand: the commonest message of all.
        WireWriter payload;
        payload.appendUint64(document.pageId);
        payload.appendUint64(method.handle);
        payload.appendUint32(method.methodIndex);
        extension().encodeList(document, arguments, payload);
        constexpr std::string_view type = "(ttuav)";
        if (!(isKnown && classes[method.classIndex].silencesNotices(method.methodIndex)))
            return extension().call(document, MessageKind::Invoke, type, payload.bytes(), keepsRunning);
        // What the shell sent before it stopped the object's run has all arrived by its answer,
        // which names that run: the page must hear nothing of it after the call.
        return extension().callSilencing(document, method.handle, newVariantFrom(type, payload), keepsRunning);
    }

    JSValueRef callBoundMethod(JSContextRef context, JSObjectRef function, JSObjectRef, size_t count,
        const JSValueRef arguments[], JSValueRef*)
    {
        auto* method = static_cast<const BoundMethod*>(JSObjectGetPrivate(function));
        auto* document = extension().documentFor(context);
        if (!method || !document)
            return JSValueMakeUndefined(context);
        // The page may go to another document while the shell answers.
        auto protect = document->shared_from_this();
        return invokeMethod(*document, *method, Arguments(arguments, count));
    }

    JSClassRef boundMethodClass()
    {
        static JSClassRef methodClass = [] {
            JSClassDefinition definition = kJSClassDefinitionEmpty;
            definition.callAsFunction = callBoundMethod;
            definition.finalize = [](JSObjectRef function) {
                std::unique_ptr<BoundMethod>(static_cast<BoundMethod*>(JSObjectGetPrivate(function)));
            };
            return JSClassCreate(&definition);
        }();
        return methodClass;
    }

    // native.method(classIndex, handle, methodIndex), which the bootstrap makes once per wrapper
    // and method, and gives Function.prototype.
    JSValueRef nativeMethod(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        auto method
            = std::make_unique<BoundMethod>(BoundMethod { static_cast<uint32_t>(numberArgument(context, arguments, 0)),
                numberArgument(context, arguments, 1), static_cast<uint32_t>(numberArgument(context, arguments, 2)) });
        JSObjectRef function = JSObjectMake(context, boundMethodClass(), method.get());
        if (!function)
            return JSValueMakeUndefined(context);
        // The function's finalizer owns it from here.
        method.release();
        return function;
    }

    JSValueRef nativeInvokeUndefined(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        auto name = validStringArgument(context, arguments, 1);
        GVariant* payload = g_variant_new("(tts@av)", document.pageId, numberArgument(context, arguments, 0),
            name.c_str(), encodeArray(document, argumentAt(arguments, 2)));
        extension().call(document, MessageKind::InvokeUndefined, payload, false);
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeInvokeDefault(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        GVariant* payload = g_variant_new("(tt@av)", document.pageId, numberArgument(context, arguments, 0),
            encodeArray(document, argumentAt(arguments, 1)));
        extension().call(document, MessageKind::InvokeDefault, payload, false);
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeGetField(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        GVariant* payload = g_variant_new("(ttu)", document.pageId, numberArgument(context, arguments, 0),
            static_cast<uint32_t>(numberArgument(context, arguments, 1)));
        return extension().call(document, MessageKind::GetField, payload, false);
    }

    JSValueRef nativeSetField(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        GVariant* payload = g_variant_new("(ttuv)", document.pageId, numberArgument(context, arguments, 0),
            static_cast<uint32_t>(numberArgument(context, arguments, 1)),
            extension().encode(document, argumentAt(arguments, 2)));
        extension().call(document, MessageKind::SetField, payload, false);
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeReleased(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        extension().released(document, numberArgument(context, arguments, 0));
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeSetFrame(Document& document, Arguments)
    {
        extension().call(document, MessageKind::PageGeometry, g_variant_new("(tb)", document.pageId, TRUE), false);
        return JSValueMakeUndefined(document.context.get());
    }

    JSValueRef nativeFrame(Document& document, Arguments)
    {
        return extension().call(
            document, MessageKind::PageGeometry, g_variant_new("(tb)", document.pageId, FALSE), false);
    }

    JSValueRef nativeAlert(Document& document, Arguments arguments)
    {
        auto message = validStringArgument(document.context.get(), arguments, 0);
        extension().call(
            document, MessageKind::JavaScriptAlert, g_variant_new("(ts)", document.pageId, message.c_str()), true);
        return JSValueMakeUndefined(document.context.get());
    }

    JSValueRef nativeConfirm(Document& document, Arguments arguments)
    {
        auto message = validStringArgument(document.context.get(), arguments, 0);
        return extension().call(
            document, MessageKind::JavaScriptConfirm, g_variant_new("(ts)", document.pageId, message.c_str()), true);
    }

    JSValueRef nativePrompt(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        auto message = validStringArgument(context, arguments, 0);
        auto defaultText = validStringArgument(context, arguments, 1);
        return extension().call(document, MessageKind::JavaScriptPrompt,
            g_variant_new("(tss)", document.pageId, message.c_str(), defaultText.c_str()), true);
    }

    JSValueRef nativeClose(Document& document, Arguments)
    {
        extension().call(document, MessageKind::WindowClose, g_variant_new("(t)", document.pageId), false);
        return JSValueMakeUndefined(document.context.get());
    }

    // What the page tells its console, or what the engine reports of its scripts (an uncaught
    // exception, a promise rejected with nobody to handle it, a syntax error).
    JSValueRef nativeConsole(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        bool isConsole = argumentAt(arguments, 0) && JSValueToBoolean(context, argumentAt(arguments, 0));
        auto level = validStringArgument(context, arguments, 1);
        auto text = validStringArgument(context, arguments, 2);
        auto sourceURL = validStringArgument(context, arguments, 3);
        auto line = static_cast<uint32_t>(numberArgument(context, arguments, 4));
        // The engine's own numbering of sources and levels, which the shell reads.
        constexpr uint32_t javaScriptSource = 0, consoleSource = 2;
        static constexpr std::pair<std::string_view, uint32_t> levels[]
            = { { "info", 0 }, { "log", 1 }, { "warn", 2 }, { "error", 3 }, { "debug", 4 } };
        uint32_t levelNumber = 1;
        for (auto& [name, number] : levels) {
            if (name == level)
                levelNumber = number;
        }
        if (extension().isConnected())
            extension().sendConsoleMessage(g_variant_new("(tuussu)", document.pageId,
                isConsole ? consoleSource : javaScriptSource, levelNumber, text.c_str(), sourceURL.c_str(), line));
        return JSValueMakeUndefined(context);
    }

    // What the engine failed to load, by URL, in each page's current document: it tells of some
    // more than once (a preloaded image, say), and the log says each once.
    std::unordered_map<uint64_t, std::unordered_set<std::string>>& reportedLoadFailures()
    {
        static std::unordered_map<uint64_t, std::unordered_set<std::string>> failures;
        return failures;
    }

    // The engine says only the URL, so the kind is the one its name gives.
    std::string_view loadKind(std::string_view url)
    {
        url = url.substr(0, url.find_first_of("?#"));
        auto dot = url.rfind('.');
        if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos)
            return "file";
        std::string extension(url.substr(dot + 1));
        for (auto& character : extension)
            character = g_ascii_tolower(character);
        static constexpr std::pair<std::string_view, std::string_view> kinds[] = { { "js", "script" },
            { "mjs", "script" }, { "cjs", "script" }, { "css", "style sheet" }, { "woff2", "font" }, { "woff", "font" },
            { "ttf", "font" }, { "otf", "font" }, { "eot", "font" }, { "png", "image" }, { "jpg", "image" },
            { "jpeg", "image" }, { "gif", "image" }, { "webp", "image" }, { "avif", "image" }, { "svg", "image" },
            { "ico", "image" }, { "bmp", "image" }, { "html", "page" }, { "htm", "page" } };
        for (auto& [name, kind] : kinds) {
            if (name == extension)
                return kind;
        }
        return "file";
    }

    std::string folded(const std::string& name)
    {
        char* folded = g_utf8_casefold(name.c_str(), -1);
        std::string result(folded);
        g_free(folded);
        return result;
    }

    // Pages written where file names ignore case often name `App.js` for `app.js`, and imports
    // written for a bundler leave out `.js`: the file that is there says which went wrong.
    std::string missingFileHint(const std::filesystem::path& path)
    {
        std::error_code error;
        std::filesystem::path found = path.root_path();
        std::filesystem::path differing;
        for (auto& component : path.relative_path()) {
            auto exact = found / component;
            if (std::filesystem::exists(exact, error)) {
                found = exact;
                if (!differing.empty())
                    differing /= component;
                continue;
            }
            std::filesystem::path match;
            for (std::filesystem::directory_iterator entry(found, error), end; !error && entry != end;
                 entry.increment(error)) {
                if (folded(entry->path().filename().string()) == folded(component.string()))
                    match = entry->path();
            }
            if (match.empty()) {
                differing.clear();
                break;
            }
            found = match;
            differing /= match.filename();
        }
        if (!differing.empty())
            return "there is " + differing.string() + ": file names differ in case";
        for (const char* extension : { ".js", ".mjs" }) {
            if (!path.has_extension() && std::filesystem::exists(path.string() + extension, error))
                return "there is " + path.filename().string() + extension + ": an import names its file in full";
        }
        return {};
    }

    // A page hears of a failed script, style sheet or image, if it listens, but of no failed
    // import or font: the engine tells of them all on its console alone.
    void reportLoadFailure(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer)
    {
        const char* url = webkit_console_message_get_source_id(message);
        if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_NETWORK
            || webkit_console_message_get_level(message) != WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR || !url || !*url
            || !extension().isConnected())
            return;
        uint64_t pageId = webkit_web_page_get_id(page);
        if (!reportedLoadFailures()[pageId].insert(url).second)
            return;
        // "Failed to load resource: REASON"; a file's reason repeats its path before the system's.
        std::string reason = webkit_console_message_get_text(message);
        if (constexpr std::string_view prefix = "Failed to load resource: "; reason.starts_with(prefix))
            reason.erase(0, prefix.size());
        if (reason.starts_with("Error opening file ") && reason.rfind(": ") != std::string::npos)
            reason.erase(0, reason.rfind(": ") + 2);
        if (char* filename = g_filename_from_uri(url, nullptr, nullptr)) {
            auto hint = missingFileHint(std::filesystem::path(filename).lexically_normal());
            if (!hint.empty())
                reason += (reason.empty() ? "" : "; ") + hint;
            g_free(filename);
        }
        char* validURL = g_utf8_make_valid(url, -1);
        std::string text = "could not load the " + std::string(loadKind(validURL)) + " " + validURL;
        g_free(validURL);
        if (!reason.empty())
            text += " (" + reason + ")";
        constexpr uint32_t networkSource = 1, errorLevel = 3;
        extension().sendConsoleMessage(
            g_variant_new("(tuussu)", pageId, networkSource, errorLevel, text.c_str(), "", 0u));
    }

    JSValueRef nativeLoaded(Document& document, Arguments)
    {
        extension().documentDidLoad(document);
        return JSValueMakeUndefined(document.context.get());
    }

    JSValueRef nativeFramed(Document& document, Arguments arguments)
    {
        extension().frameDidRender(numberArgument(document.context.get(), arguments, 0));
        return JSValueMakeUndefined(document.context.get());
    }

    using NativeFunction = JSValueRef (*)(Document&, Arguments);

    // Natives find their document by the context they run in: a document that is no longer its
    // page's current one has none, and its scripts' calls give undefined.
    template <NativeFunction function>
    JSValueRef callNative(
        JSContextRef context, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[], JSValueRef*)
    {
        auto* document = extension().documentFor(context);
        if (!document)
            return JSValueMakeUndefined(context);
        // The page may go to another document while the shell answers.
        auto protect = document->shared_from_this();
        return function(*document, Arguments(arguments, count));
    }

    template <NativeFunction function> void addNative(JSContextRef context, JSObjectRef object, const char* name)
    {
        auto nameString = makeJSString(name);
        JSObjectRef native = JSObjectMakeFunctionWithCallback(context, nameString.get(), callNative<function>);
        JSObjectSetProperty(context, object, nameString.get(), native,
            kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
    }

    JSGlobalContextRef javaScriptContext(WebKitFrame* frame)
    {
        // The C API's context of the frame's main world. WebKit marks this way in as deprecated in
        // favour of its GLib API, whose object per value is what the bridge cannot afford.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return webkit_frame_get_javascript_context_for_script_world(frame, webkit_script_world_get_default());
        G_GNUC_END_IGNORE_DEPRECATIONS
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
        reportedLoadFailures().erase(pageId);
        if (auto previous = currentDocument(pageId)) {
            retireDocument(*previous);
            m_documents.erase(pageId);
        }
        if (!m_connection || !m_connection->isOpen())
            return;

        const char* uri = webkit_frame_get_uri(frame);
        bool isTrusted = uri && isTrustedDocumentURI(uri, m_trustedDirectory);
        char* validURI = g_utf8_make_valid(uri ? uri : "", -1);
        // The empty document every view begins with, and the shell's warm-up view keeps, is no
        // document a page was refused.
        if (!isTrusted && std::string_view(validURI) != "about:blank") {
            std::string line = std::string("Refused the installer object to ") + validURI;
            m_connection->send(MessageKind::Log, 0, g_variant_new("(s)", line.c_str()));
        }
        ++m_documentSetUps;
        auto reply = m_connection->sendRequest(
            MessageKind::PageDocument, 0, g_variant_new("(tsb)", pageId, validURI, isTrusted), WaitMode::Blocking);
        --m_documentSetUps;
        g_free(validURI);
        scheduleDeferredDelivery();
        if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(vst)")))
            return;
        GVariant* global;
        const char* frameName;
        guint64 firstHandle;
        g_variant_get(reply->get(), "(v&st)", &global, &frameName, &firstHandle);
        GVariantPtr ownedGlobal(global);

        JSObjectSetProperty(context, JSContextGetGlobalObject(context), makeJSString("name").get(),
            makeStringValue(context, frameName), 0, nullptr);
        if (!isTrusted || !g_variant_is_of_type(global, G_VARIANT_TYPE("(tu)")))
            return;

        if (auto document = installGlobals(pageId, context, global))
            document->firstHandle = firstHandle;
    }

    DocumentPtr Extension::installGlobals(uint64_t pageId, JSGlobalContextRef context, GVariant* global)
    {
        auto document = std::make_shared<Document>();
        document->pageId = pageId;
        document->context = GlobalContext(context);
        JSObjectRef native = JSObjectMake(context, nullptr, nullptr);
        addNative<nativeMethod>(context, native, "method");
        addNative<nativeInvokeUndefined>(context, native, "invokeUndefined");
        addNative<nativeInvokeDefault>(context, native, "invokeDefault");
        addNative<nativeGetField>(context, native, "getField");
        addNative<nativeSetField>(context, native, "setField");
        addNative<nativeReleased>(context, native, "released");
        addNative<nativeSetFrame>(context, native, "setFrame");
        addNative<nativeFrame>(context, native, "frame");
        addNative<nativeAlert>(context, native, "alert");
        addNative<nativeConfirm>(context, native, "confirm");
        addNative<nativePrompt>(context, native, "prompt");
        addNative<nativeClose>(context, native, "close");
        addNative<nativeConsole>(context, native, "console");
        addNative<nativeLoaded>(context, native, "loaded");
        addNative<nativeFramed>(context, native, "framed");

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
        auto helper
            = [&](const char* name) { return ProtectedValue(context, propertyOf(context, helperObject, name)); };
        document->wrap = helper("wrap");
        document->deref = helper("deref");
        document->handleOf = helper("handleOf");
        document->dateValue = helper("dateValue");
        document->dispatch = helper("dispatch");
        document->afterFrame = helper("afterFrame");
        m_documents[pageId] = document;
        m_documentsByContext[context] = document.get();

        JSValueRef installer = decode(*document, global);
        JSObjectSetProperty(
            context, JSContextGetGlobalObject(context), makeJSString("installer").get(), installer, 0, nullptr);
        for (const char* script : relayFunctionScripts)
            evaluate(context, script);
        return document;
    }

    void Extension::connectionDidReceiveRequest(BridgeConnection&, Message&& message)
    {
        if (message.kind == MessageKind::ReleaseScriptObjects) {
            if (g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("at"))) {
                gsize count = 0;
                auto* handles = static_cast<const guint64*>(
                    g_variant_get_fixed_array(message.payload.get(), &count, sizeof(guint64)));
                for (gsize i = 0; i < count; ++i)
                    m_scriptObjects.erase(handles[i]);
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
        GVariant* payload = message.payload.get();
        DocumentPtr document;
        if (handler && g_variant_is_container(payload) && g_variant_n_children(payload)) {
            GVariantPtr first(g_variant_get_child_value(payload, 0));
            if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT64))
                document = currentDocument(g_variant_get_uint64(first.get()));
        }
        if (!document) {
            if (message.kind == MessageKind::Notify)
                answerNotification(message, false);
            else
                m_connection->sendErrorReply(message.id);
            return;
        }
        (this->*handler)(*document, message);
    }

    void Extension::answerNotification(const Message& message, bool isDelivered)
    {
        if (m_connection && m_connection->isOpen())
            m_connection->sendReply(message.id, g_variant_new_boolean(isDelivered));
    }

    void Extension::dispatchEvent(Document& document, Message& message)
    {
        auto* context = document.context.get();
        if (!g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("(ts)")))
            return m_connection->sendErrorReply(message.id);
        const char* name;
        g_variant_get(message.payload.get(), "(t&s)", nullptr, &name);
        callFunction(context, document.dispatch, { makeStringValue(context, name) });
        m_connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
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
        JSValueRef object = decode(document, objectMember);
        // A data notice is answered as its delivery begins: the page's receivedLength then counts it.
        bool isStreamed = message.flags & Streamed;
        if (isStreamed)
            answerNotification(message, true);
        // Which callback is set is read now, as the page hears the notification.
        JSValueRef callback = call(document, MessageKind::GetField,
            g_variant_new("(ttu)", document.pageId, origin->object, callbackField), false);
        if (document.isCurrent && callback && !JSValueIsNull(context, callback)
            && !JSValueIsUndefined(context, callback)) {
            JSObjectRef globalObject = JSContextGetGlobalObject(context);
            JSValueRef function = propertyOf(context, globalObject, relayFunction.c_str());
            if (JSValueIsObject(context, function)
                && JSObjectIsFunction(context, JSValueToObject(context, function, nullptr))) {
                auto* list = JSValueToObject(context, decode(document, extraArguments), nullptr);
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
            JSEvaluateScript(
                context, makeJSString({ text ? text : "", length }).get(), nullptr, nullptr, 1, &exception);
        }
        if (!isStreamed)
            answerNotification(message, true);
    }

    void Extension::getScriptValue(Document& document, Message& message)
    {
        auto* context = document.context.get();
        GVariant* payload = message.payload.get();
        bool isProperty = message.kind == MessageKind::GetScriptProperty;
        bool isIndex = message.kind == MessageKind::GetScriptIndex;
        const char* type = isProperty ? "(tts)" : isIndex ? "(ttu)" : "(tt)";
        if (!g_variant_is_of_type(payload, G_VARIANT_TYPE(type)))
            return m_connection->sendErrorReply(message.id);
        GVariantPtr handleValue(g_variant_get_child_value(payload, 1));
        auto it = m_scriptObjects.find(g_variant_get_uint64(handleValue.get()));
        if (it == m_scriptObjects.end())
            return m_connection->sendErrorReply(message.id);
        JSValueRef value = it->second.get();
        if (message.kind == MessageKind::ScriptObjectToString) {
            auto text = utf8(context, value);
            return m_connection->sendReply(message.id, newWireString(text.data(), text.size()));
        }
        JSObjectRef object = it->second.object();
        JSValueRef result = nullptr;
        JSValueRef exception = nullptr;
        if (object && isProperty) {
            const char* name;
            g_variant_get(payload, "(tt&s)", nullptr, nullptr, &name);
            result = JSObjectGetProperty(context, object, makeJSString(name).get(), &exception);
        } else if (object) {
            guint32 index;
            g_variant_get(payload, "(ttu)", nullptr, nullptr, &index);
            result = JSObjectGetPropertyAtIndex(context, object, index, &exception);
        }
        m_connection->sendReply(message.id, encode(document, exception ? nullptr : result));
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
                m_connection->send(MessageKind::DocumentLoaded, 0, g_variant_new("(t)", document->pageId));
        }
    }

    void Extension::connectionDidClose(BridgeConnection&)
    {
        m_deferred.clear();
        m_deferredEvents.clear();
        m_pendingReleases.clear();
        m_loadedDocuments.clear();
        m_awaitedFrames.clear();
        m_renderedFrames.clear();
    }

}
}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* webExtension, GVariant* userData)
{
    // A Ctrl+C in a terminal reaches the whole process group; only the shell may act on it, so the
    // pages still get their last event.
    signal(SIGINT, SIG_IGN);
    if (!userData || !g_variant_is_of_type(userData, G_VARIANT_TYPE("(sss)")))
        return;
    const char* socketPath;
    const char* token;
    const char* trustedDirectory;
    g_variant_get(userData, "(&s&s&s)", &socketPath, &token, &trustedDirectory);
    if (!Foyer::extension().connect(socketPath, token, trustedDirectory)) {
        g_warning("Foyer: cannot reach the shell; pages get no installer object");
        return;
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
        G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
            Foyer::extension().windowObjectCleared(page, frame);
        }),
        nullptr);
    // WebKit marks the console signal as deprecated in this API, not in its successor's.
    g_signal_connect(webExtension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
        g_signal_connect(page, "console-message-sent", G_CALLBACK(Foyer::reportLoadFailure), nullptr);
        g_object_weak_ref(
            G_OBJECT(page),
            +[](gpointer pageId, GObject*) { Foyer::reportedLoadFailures().erase(GPOINTER_TO_SIZE(pageId)); },
            GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    }),
        nullptr);
}
