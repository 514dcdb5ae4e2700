// The web process side of the bridge: gives trusted documents their `installer` global, forwards
// every use of a shell object to the shell synchronously, and runs the shell's requests in pages.

#include "platform/web/bridge/BridgeConnection.h"
#include "platform/web/bridge/TrustedDocument.h"
#include "platform/webext/Bootstrap.js.h"
#include <csignal>
#include <cstring>
#include <deque>
#include <jsc/jsc.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace Foyer {
namespace {

    struct GObjectDeleter {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    template<typename T> using GRef = std::unique_ptr<T, GObjectDeleter>;

    struct ClassDescription {
        std::vector<bool> methodKeepsEventLoopRunning; // by method index
        // Methods after which no notice already on its way may reach the page: a download's
        // "pause" and "cancel".
        std::vector<bool> methodSilencesNotices;
    };

    class Extension;

    // One main-frame document of one page. Shared with the native functions the document's scripts
    // hold, which can outlive the page's move to another document.
    struct Document {
        Extension* extension;
        uint64_t pageId;
        GRef<JSCContext> context;
        GRef<JSCValue> helpers;
        bool isCurrent { true };
        struct Wrapper {
            GRef<JSCWeakValue> value;
            uint32_t classIndex;
            uint64_t generation;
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
        // The `installer` global, the relay functions and the bridge's natives on a trusted
        // document; none when the bootstrap fails.
        DocumentPtr installGlobals(uint64_t pageId, JSCContext*, GVariant* global);

        // Calls from page scripts.
        JSCValue* call(const DocumentPtr&, MessageKind, GVariant* payload, bool keepsEventLoopRunning);
        GVariant* encode(const DocumentPtr&, JSCValue*);
        JSCValue* decode(const DocumentPtr&, GVariant*);
        void released(const DocumentPtr&, uint64_t generation);
        void dropStreamedNotices(uint64_t pageId, uint64_t handle);
        const std::vector<ClassDescription>& classes() const { return m_classes; }

        void connectionDidReceiveRequest(BridgeConnection&, Message&&) override;
        void connectionDidClose(BridgeConnection&) override;

    private:
        void handleRequest(Message&);
        void deliverDeferred();
        bool canDeliverNotifications() const { return m_pendingCalls.empty() || m_pendingCalls.back(); }
        void scheduleDeferredDelivery();
        void retireDocument(Document&);
        void sendPendingReleases();
        DocumentPtr currentDocument(uint64_t pageId);

        std::shared_ptr<BridgeConnection> m_connection;
        std::string m_trustedDirectory;
        std::string m_descriptionText;
        std::vector<ClassDescription> m_classes;
        std::unordered_map<uint64_t, DocumentPtr> m_documents; // by page
        std::unordered_map<uint64_t, GRef<JSCValue>> m_scriptObjects; // page values the shell holds
        uint64_t m_nextScriptObject { 1 };
        // Calls of page scripts waiting for the shell, innermost last: whether each keeps the
        // event loop running.
        std::vector<bool> m_pendingCalls;
        std::deque<Message> m_deferred;
        guint m_deferredSource { 0 };
        struct Release {
            uint64_t handle;
            uint32_t receipts;
        };
        std::vector<Release> m_pendingReleases;
        guint m_releaseSource { 0 };
    };

    Extension& extension()
    {
        static Extension instance;
        return instance;
    }

    void clearException(JSCContext* context)
    {
        if (jsc_context_get_exception(context))
            jsc_context_clear_exception(context);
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
        auto reply = m_connection->sendRequest(MessageKind::Hello, 0, g_variant_new("(s)", token));
        if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("a(sa(sub)a(sub)b)"))) {
            m_connection->close();
            return false;
        }

        // The shell's answer, once per connection: what each class shows, and under which names.
        GString* json = g_string_new("[");
        GVariantIter classIterator;
        g_variant_iter_init(&classIterator, reply->get());
        const char* className;
        GVariantIter* methods;
        GVariantIter* fields;
        gboolean callable;
        bool firstClass = true;
        while (g_variant_iter_next(&classIterator, "(&sa(sub)a(sub)b)", &className, &methods, &fields, &callable)) {
            ClassDescription description;
            g_string_append_printf(json, "%s{\"name\":", firstClass ? "" : ",");
            firstClass = false;
            char* quoted = g_strescape(className, nullptr);
            g_string_append_printf(json, "\"%s\",\"callable\":%s,\"members\":{", quoted, callable ? "true" : "false");
            g_free(quoted);
            const char* name;
            guint32 index;
            gboolean flag;
            bool firstMember = true;
            while (g_variant_iter_next(methods, "(&sub)", &name, &index, &flag)) {
                if (description.methodKeepsEventLoopRunning.size() <= index) {
                    description.methodKeepsEventLoopRunning.resize(index + 1);
                    description.methodSilencesNotices.resize(index + 1);
                }
                description.methodKeepsEventLoopRunning[index] = flag;
                description.methodSilencesNotices[index] = !strcmp(className, "DownloadObject") && (!strcmp(name, "pause") || !strcmp(name, "cancel"));
                char* escaped = g_strescape(name, nullptr);
                g_string_append_printf(json, "%s\"%s\":[0,%u]", firstMember ? "" : ",", escaped, index);
                g_free(escaped);
                firstMember = false;
            }
            while (g_variant_iter_next(fields, "(&sub)", &name, &index, &flag)) {
                char* escaped = g_strescape(name, nullptr);
                g_string_append_printf(json, "%s\"%s\":[1,%u,%s]", firstMember ? "" : ",", escaped, index, flag ? "true" : "false");
                g_free(escaped);
                firstMember = false;
            }
            g_string_append(json, "}}");
            g_variant_iter_free(methods);
            g_variant_iter_free(fields);
            m_classes.push_back(std::move(description));
        }
        g_string_append(json, "]");
        m_descriptionText = json->str;
        g_string_free(json, TRUE);
        m_connection->startWatching();
        return true;
    }

    DocumentPtr Extension::currentDocument(uint64_t pageId)
    {
        auto it = m_documents.find(pageId);
        return it == m_documents.end() ? nullptr : it->second;
    }

    void Extension::retireDocument(Document& document)
    {
        // Its wrappers die with it; the shell may let go of what they stood for.
        document.isCurrent = false;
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

    JSCValue* Extension::call(const DocumentPtr& document, MessageKind kind, GVariant* payload, bool keepsEventLoopRunning)
    {
        auto* context = document->context.get();
        if (!m_connection || !m_connection->isOpen() || !document->isCurrent) {
            g_variant_unref(g_variant_ref_sink(payload));
            return jsc_value_new_undefined(context);
        }
        auto protect = document;
        m_pendingCalls.push_back(keepsEventLoopRunning);
        auto reply = m_connection->sendRequest(kind, keepsEventLoopRunning ? KeepsEventLoopRunning : 0, payload,
            keepsEventLoopRunning ? WaitMode::EventLoop : WaitMode::Blocking);
        m_pendingCalls.pop_back();
        if (!m_deferred.empty() && canDeliverNotifications())
            scheduleDeferredDelivery();
        if (!reply)
            return jsc_value_new_undefined(context);
        return decode(document, reply->get());
    }

    GVariant* Extension::encode(const DocumentPtr& document, JSCValue* value)
    {
        if (!value || jsc_value_is_undefined(value))
            return g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr);
        if (jsc_value_is_null(value))
            return g_variant_new_tuple(nullptr, 0);
        if (jsc_value_is_boolean(value))
            return g_variant_new_boolean(jsc_value_to_boolean(value));
        if (jsc_value_is_number(value))
            return g_variant_new_double(jsc_value_to_double(value));
        if (jsc_value_is_string(value)) {
            GBytes* bytes = jsc_value_to_string_as_bytes(value);
            gsize length;
            auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
            GVariant* result = newWireString(data ? data : "", length);
            g_bytes_unref(bytes);
            return result;
        }
        auto* context = document->context.get();
        if (jsc_value_is_typed_array(value) && jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_UINT8) {
            gsize length = 0;
            auto* data = jsc_value_typed_array_get_data(value, &length);
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, 1);
            return g_variant_new_tuple(&bytes, 1);
        }
        // A shell object's proxy (callable for jobs and downloads) stands for the shell object.
        if (jsc_value_is_object(value) && !jsc_value_is_array(value)) {
            GRef<JSCValue> handle(jsc_value_object_invoke_method(document->helpers.get(), "handleOf", JSC_TYPE_VALUE, value, G_TYPE_NONE));
            clearException(context);
            if (handle && jsc_value_is_number(handle.get())) {
                auto shellHandle = static_cast<uint64_t>(jsc_value_to_double(handle.get()));
                auto it = document->wrappers.find(shellHandle);
                if (it != document->wrappers.end())
                    return g_variant_new("(tu)", shellHandle, it->second.classIndex);
            }
        }
        if (jsc_value_is_object(value) && !jsc_value_is_function(value) && !jsc_value_is_array(value)) {
            GRef<JSCValue> time(jsc_value_object_invoke_method(document->helpers.get(), "dateValue", JSC_TYPE_VALUE, value, G_TYPE_NONE));
            clearException(context);
            if (time && jsc_value_is_number(time.get()))
                return g_variant_new_int64(static_cast<int64_t>(jsc_value_to_double(time.get())));
        }
        uint64_t handle = m_nextScriptObject++;
        m_scriptObjects.emplace(handle, GRef<JSCValue>(JSC_VALUE(g_object_ref(value))));
        return g_variant_new("(tb)", handle, jsc_value_is_function(value));
    }

    JSCValue* Extension::decode(const DocumentPtr& document, GVariant* value)
    {
        auto* context = document->context.get();
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("mv")))
            return jsc_value_new_undefined(context);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            return jsc_value_new_boolean(context, g_variant_get_boolean(value));
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
            return jsc_value_new_number(context, g_variant_get_double(value));
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
            gsize length = 0;
            auto* data = g_variant_get_fixed_array(value, &length, 1);
            GBytes* bytes = g_bytes_new(data, length);
            JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            return result;
        }
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) {
            JSCValue* result = jsc_value_object_invoke_method(document->helpers.get(), "makeDate", G_TYPE_DOUBLE,
                static_cast<double>(g_variant_get_int64(value)), G_TYPE_NONE);
            clearException(context);
            return result ? result : jsc_value_new_null(context);
        }
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(ay)"))) {
            GVariantPtr bytes(g_variant_get_child_value(value, 0));
            gsize length = 0;
            auto* data = g_variant_get_fixed_array(bytes.get(), &length, 1);
            JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length);
            if (length)
                memcpy(jsc_value_typed_array_get_data(array, nullptr), data, length);
            return array;
        }
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("av"))) {
            gsize count = g_variant_n_children(value);
            JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
            for (gsize i = 0; i < count; ++i) {
                GVariantPtr element(g_variant_get_child_value(value, i));
                GVariantPtr inner(g_variant_get_variant(element.get()));
                GRef<JSCValue> decoded(decode(document, inner.get()));
                jsc_value_object_set_property_at_index(array, static_cast<guint>(i), decoded.get());
            }
            return array;
        }
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(tu)"))) {
            guint64 handle;
            guint32 classIndex;
            g_variant_get(value, "(tu)", &handle, &classIndex);
            // One wrapper per shell object per page, so identity holds.
            auto it = document->wrappers.find(handle);
            if (it != document->wrappers.end()) {
                if (JSCValue* existing = jsc_weak_value_get_value(it->second.value.get())) {
                    ++document->generations[it->second.generation].receipts;
                    return existing;
                }
            }
            if (classIndex >= m_classes.size())
                return jsc_value_new_null(context);
            uint64_t generation = document->nextGeneration++;
            JSCValue* wrapper = jsc_value_object_invoke_method(document->helpers.get(), "wrap", G_TYPE_DOUBLE,
                static_cast<double>(handle), G_TYPE_UINT, classIndex, G_TYPE_DOUBLE, static_cast<double>(generation), G_TYPE_NONE);
            clearException(context);
            if (!wrapper)
                return jsc_value_new_null(context);
            document->generations[generation] = { handle, 1 };
            document->wrappers[handle] = { GRef<JSCWeakValue>(jsc_weak_value_new(wrapper)), classIndex, generation };
            return wrapper;
        }
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(tb)"))) {
            guint64 handle;
            gboolean isFunction;
            g_variant_get(value, "(tb)", &handle, &isFunction);
            auto it = m_scriptObjects.find(handle);
            if (it != m_scriptObjects.end())
                return JSC_VALUE(g_object_ref(it->second.get()));
            return jsc_value_new_undefined(context);
        }
        return jsc_value_new_null(context);
    }

    void Extension::released(const DocumentPtr& document, uint64_t generation)
    {
        auto it = document->generations.find(generation);
        if (it == document->generations.end())
            return;
        auto entry = it->second;
        document->generations.erase(it);
        auto wrapper = document->wrappers.find(entry.handle);
        if (wrapper != document->wrappers.end() && wrapper->second.generation == generation)
            document->wrappers.erase(wrapper);
        // Wrappers die by the hundred in one collection: the shell hears of them in one message
        // once the page is back in its event loop, not with one wake-up each.
        m_pendingReleases.push_back({ entry.handle, entry.receipts });
        if (!m_releaseSource) {
            m_releaseSource = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
                auto& self = extension();
                self.m_releaseSource = 0;
                self.sendPendingReleases();
                return G_SOURCE_REMOVE; }, nullptr, nullptr);
        }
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

    void Extension::dropStreamedNotices(uint64_t pageId, uint64_t handle)
    {
        std::erase_if(m_deferred, [&](const Message& message) {
            if (!(message.flags & Streamed) || message.kind != MessageKind::CallFunction
                || !g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("(tsav)")))
                return false;
            guint64 page;
            GVariant* arguments;
            g_variant_get(message.payload.get(), "(t&s@av)", &page, nullptr, &arguments);
            GVariantPtr ownedArguments(arguments);
            if (page != pageId || !g_variant_n_children(arguments))
                return false;
            GVariantPtr first(g_variant_get_child_value(arguments, 0));
            GVariantPtr object(g_variant_get_variant(first.get()));
            if (!g_variant_is_of_type(object.get(), G_VARIANT_TYPE("(tu)")))
                return false;
            guint64 objectHandle;
            g_variant_get(object.get(), "(tu)", &objectHandle, nullptr);
            if (objectHandle != handle)
                return false;
            // Still owed its acknowledgement, or the shell would think the page behind for ever.
            m_connection->send(MessageKind::StreamAcknowledged, 0, nullptr);
            return true;
        });
    }

    // The native half of the functions the bootstrap gets: each takes the document it serves.
    using NativeFunction = JSCValue* (*)(const DocumentPtr&, GPtrArray*);

    struct NativeBinding {
        DocumentPtr document;
        NativeFunction function;
    };

    JSCValue* argumentAt(GPtrArray* arguments, guint index)
    {
        return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
    }

    uint64_t numberArgument(GPtrArray* arguments, guint index)
    {
        auto* value = argumentAt(arguments, index);
        return value && jsc_value_is_number(value) ? static_cast<uint64_t>(jsc_value_to_double(value)) : 0;
    }

    GVariant* encodeArray(const DocumentPtr& document, JSCValue* array)
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
        if (array && jsc_value_is_array(array)) {
            GRef<JSCValue> lengthValue(jsc_value_object_get_property(array, "length"));
            auto length = static_cast<guint>(jsc_value_to_int32(lengthValue.get()));
            for (guint i = 0; i < length; ++i) {
                GRef<JSCValue> element(jsc_value_object_get_property_at_index(array, i));
                g_variant_builder_add(&builder, "v", extension().encode(document, element.get()));
            }
        }
        return g_variant_builder_end(&builder);
    }

    std::string stringArgument(GPtrArray* arguments, guint index)
    {
        auto* value = argumentAt(arguments, index);
        if (!value)
            return {};
        char* text = jsc_value_to_string(value);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }

    JSCValue* nativeInvoke(const DocumentPtr& document, GPtrArray* arguments)
    {
        auto classIndex = static_cast<uint32_t>(numberArgument(arguments, 0));
        auto handle = numberArgument(arguments, 1);
        auto methodIndex = static_cast<uint32_t>(numberArgument(arguments, 2));
        auto& classes = extension().classes();
        bool keepsRunning = classIndex < classes.size() && methodIndex < classes[classIndex].methodKeepsEventLoopRunning.size()
            && classes[classIndex].methodKeepsEventLoopRunning[methodIndex];
        GVariant* payload = g_variant_new("(ttu@av)", document->pageId, handle, methodIndex, encodeArray(document, argumentAt(arguments, 3)));
        JSCValue* result = extension().call(document, MessageKind::Invoke, payload, keepsRunning);
        // Notices the shell sent before it paused or cancelled the download have all arrived by
        // its answer, and wait in the queue: the page must not hear of data after the call.
        if (classIndex < classes.size() && methodIndex < classes[classIndex].methodSilencesNotices.size()
            && classes[classIndex].methodSilencesNotices[methodIndex])
            extension().dropStreamedNotices(document->pageId, handle);
        return result;
    }

    JSCValue* nativeInvokeUndefined(const DocumentPtr& document, GPtrArray* arguments)
    {
        auto name = stringArgument(arguments, 1);
        char* validName = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
        GVariant* payload = g_variant_new("(tts@av)", document->pageId, numberArgument(arguments, 0), validName,
            encodeArray(document, argumentAt(arguments, 2)));
        g_free(validName);
        JSCValue* result = extension().call(document, MessageKind::InvokeUndefined, payload, false);
        if (result)
            g_object_unref(result);
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* nativeInvokeDefault(const DocumentPtr& document, GPtrArray* arguments)
    {
        GVariant* payload = g_variant_new("(tt@av)", document->pageId, numberArgument(arguments, 0), encodeArray(document, argumentAt(arguments, 1)));
        JSCValue* result = extension().call(document, MessageKind::InvokeDefault, payload, false);
        if (result)
            g_object_unref(result);
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* nativeGetField(const DocumentPtr& document, GPtrArray* arguments)
    {
        GVariant* payload = g_variant_new("(ttu)", document->pageId, numberArgument(arguments, 0), static_cast<uint32_t>(numberArgument(arguments, 1)));
        return extension().call(document, MessageKind::GetField, payload, false);
    }

    JSCValue* nativeSetField(const DocumentPtr& document, GPtrArray* arguments)
    {
        GVariant* payload = g_variant_new("(ttuv)", document->pageId, numberArgument(arguments, 0), static_cast<uint32_t>(numberArgument(arguments, 1)),
            extension().encode(document, argumentAt(arguments, 2)));
        JSCValue* result = extension().call(document, MessageKind::SetField, payload, false);
        if (result)
            g_object_unref(result);
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* nativeReleased(const DocumentPtr& document, GPtrArray* arguments)
    {
        extension().released(document, numberArgument(arguments, 0));
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* nativeSetFrame(const DocumentPtr& document, GPtrArray*)
    {
        JSCValue* result = extension().call(document, MessageKind::PageGeometry, g_variant_new("(tb)", document->pageId, TRUE), false);
        if (result)
            g_object_unref(result);
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* nativeFrame(const DocumentPtr& document, GPtrArray*)
    {
        return extension().call(document, MessageKind::PageGeometry, g_variant_new("(tb)", document->pageId, FALSE), false);
    }

    JSCValue* nativeAlert(const DocumentPtr& document, GPtrArray* arguments)
    {
        auto message = stringArgument(arguments, 0);
        char* valid = g_utf8_make_valid(message.c_str(), static_cast<gssize>(message.size()));
        JSCValue* result = extension().call(document, MessageKind::JavaScriptAlert, g_variant_new("(ts)", document->pageId, valid), true);
        g_free(valid);
        if (result)
            g_object_unref(result);
        return jsc_value_new_undefined(document->context.get());
    }

    JSCValue* callNative(GPtrArray* arguments, gpointer data)
    {
        auto* binding = static_cast<NativeBinding*>(data);
        return binding->function(binding->document, arguments);
    }

    void addNative(JSCValue* object, const char* name, const DocumentPtr& document, NativeFunction function)
    {
        auto* binding = new NativeBinding { document, function };
        GRef<JSCValue> value(jsc_value_new_function_variadic(document->context.get(), name, G_CALLBACK(callNative), binding,
            [](gpointer data) { delete static_cast<NativeBinding*>(data); }, JSC_TYPE_VALUE));
        jsc_value_object_set_property(object, name, value.get());
    }

    void Extension::windowObjectCleared(WebKitWebPage* page, WebKitFrame* frame)
    {
        GRef<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
        if (!webkit_frame_is_main_frame(frame)) {
            // An inner frame's alert() shows nothing and returns at once.
            GRef<JSCValue> result(jsc_context_evaluate(context.get(), "window.alert = function () {};", -1));
            clearException(context.get());
            return;
        }
        uint64_t pageId = webkit_web_page_get_id(page);
        if (auto previous = currentDocument(pageId)) {
            retireDocument(*previous);
            m_documents.erase(pageId);
        }
        if (!m_connection || !m_connection->isOpen())
            return;

        const char* uri = webkit_frame_get_uri(frame);
        bool isTrusted = uri && isTrustedDocumentURI(uri, m_trustedDirectory);
        char* validURI = g_utf8_make_valid(uri ? uri : "", -1);
        if (!isTrusted) {
            std::string line = std::string("Refused the installer object to ") + validURI;
            m_connection->send(MessageKind::Log, 0, g_variant_new("(s)", line.c_str()));
        }
        auto reply = m_connection->sendRequest(MessageKind::PageDocument, 0, g_variant_new("(tsb)", pageId, validURI, isTrusted));
        g_free(validURI);
        if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(vs)")))
            return;
        GVariant* global;
        const char* frameName;
        g_variant_get(reply->get(), "(v&s)", &global, &frameName);
        GVariantPtr ownedGlobal(global);

        GRef<JSCValue> window(jsc_context_get_global_object(context.get()));
        GRef<JSCValue> name(jsc_value_new_string(context.get(), frameName));
        jsc_value_object_set_property(window.get(), "name", name.get());
        if (!isTrusted || !g_variant_is_of_type(global, G_VARIANT_TYPE("(tu)")))
            return;

        installGlobals(pageId, context.get(), global);
    }

    DocumentPtr Extension::installGlobals(uint64_t pageId, JSCContext* context, GVariant* global)
    {
        auto document = std::make_shared<Document>();
        document->extension = this;
        document->pageId = pageId;
        document->context.reset(JSC_CONTEXT(g_object_ref(context)));
        GRef<JSCValue> native(jsc_value_new_object(context, nullptr, nullptr));
        addNative(native.get(), "invoke", document, nativeInvoke);
        addNative(native.get(), "invokeUndefined", document, nativeInvokeUndefined);
        addNative(native.get(), "invokeDefault", document, nativeInvokeDefault);
        addNative(native.get(), "getField", document, nativeGetField);
        addNative(native.get(), "setField", document, nativeSetField);
        addNative(native.get(), "released", document, nativeReleased);
        addNative(native.get(), "setFrame", document, nativeSetFrame);
        addNative(native.get(), "frame", document, nativeFrame);
        addNative(native.get(), "alert", document, nativeAlert);

        GRef<JSCValue> bootstrap(jsc_context_evaluate_with_source_uri(context, bootstrapScript, -1, "foyer:bootstrap", 1));
        GRef<JSCValue> description(jsc_value_new_string(context, m_descriptionText.c_str()));
        document->helpers.reset(jsc_value_function_call(bootstrap.get(), JSC_TYPE_VALUE, native.get(), JSC_TYPE_VALUE, description.get(), G_TYPE_NONE));
        if (auto* exception = jsc_context_get_exception(context)) {
            g_warning("Foyer: the page bridge could not be set up: %s", jsc_exception_get_message(exception));
            jsc_context_clear_exception(context);
            return nullptr;
        }
        m_documents[pageId] = document;

        GRef<JSCValue> installer(decode(document, global));
        jsc_context_set_value(context, "installer", installer.get());
        for (const char* script : relayFunctionScripts) {
            GRef<JSCValue> result(jsc_context_evaluate(context, script, -1));
            clearException(context);
        }
        return document;
    }

    void Extension::connectionDidReceiveRequest(BridgeConnection&, Message&& message)
    {
        if (message.kind == MessageKind::ReleaseScriptObjects) {
            if (g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("at"))) {
                gsize count = 0;
                auto* handles = static_cast<const guint64*>(g_variant_get_fixed_array(message.payload.get(), &count, sizeof(guint64)));
                for (gsize i = 0; i < count; ++i)
                    m_scriptObjects.erase(handles[i]);
            }
            return;
        }
        // A notification waits until the page's script is back in its event loop, or waits in a
        // call that keeps it running; without this an event would fire between two statements.
        if ((message.flags & (DeliverWhenIdle | Streamed)) && (!canDeliverNotifications() || !m_deferred.empty())) {
            m_deferred.push_back(std::move(message));
            if (canDeliverNotifications())
                deliverDeferred();
            return;
        }
        handleRequest(message);
    }

    void Extension::scheduleDeferredDelivery()
    {
        if (m_deferredSource)
            return;
        // From the event loop: the script that made the last call may still be running.
        m_deferredSource = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
            auto& self = extension();
            self.m_deferredSource = 0;
            self.deliverDeferred();
            return G_SOURCE_REMOVE; }, nullptr, nullptr);
    }

    void Extension::deliverDeferred()
    {
        while (!m_deferred.empty() && canDeliverNotifications()) {
            Message message = std::move(m_deferred.front());
            m_deferred.pop_front();
            handleRequest(message);
        }
    }

    void Extension::handleRequest(Message& message)
    {
        auto& connection = *m_connection;
        bool isStreamed = message.flags & Streamed;
        auto reply = [&](GVariant* payload) {
            if (isStreamed) {
                g_variant_unref(g_variant_ref_sink(payload));
                connection.send(MessageKind::StreamAcknowledged, 0, nullptr);
            } else
                connection.sendReply(message.id, payload);
        };
        auto fail = [&] {
            if (isStreamed)
                connection.send(MessageKind::StreamAcknowledged, 0, nullptr);
            else
                connection.sendErrorReply(message.id);
        };
        GVariant* payload = message.payload.get();
        if (!g_variant_is_container(payload) || !g_variant_n_children(payload))
            return fail();
        GVariantPtr first(g_variant_get_child_value(payload, 0));
        if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT64))
            return fail();
        auto document = currentDocument(g_variant_get_uint64(first.get()));
        if (!document)
            return fail();
        auto* context = document->context.get();

        switch (message.kind) {
        case MessageKind::DispatchEvent: {
            if (!g_variant_is_of_type(payload, G_VARIANT_TYPE("(ts)")))
                return fail();
            const char* name;
            g_variant_get(payload, "(t&s)", nullptr, &name);
            GRef<JSCValue> result(jsc_value_object_invoke_method(document->helpers.get(), "dispatch", G_TYPE_STRING, name, G_TYPE_NONE));
            clearException(context);
            return reply(g_variant_new_tuple(nullptr, 0));
        }
        case MessageKind::CallFunction: {
            if (!g_variant_is_of_type(payload, G_VARIANT_TYPE("(tsav)")))
                return fail();
            const char* name;
            GVariant* arguments;
            g_variant_get(payload, "(t&s@av)", nullptr, &name, &arguments);
            GVariantPtr ownedArguments(arguments);
            GRef<JSCValue> function(jsc_context_get_value(context, name));
            if (!function || !jsc_value_is_function(function.get()))
                return reply(g_variant_new_tuple(nullptr, 0));
            gsize count = g_variant_n_children(arguments);
            std::vector<GRef<JSCValue>> values;
            std::vector<JSCValue*> rawValues;
            for (gsize i = 0; i < count; ++i) {
                GVariantPtr element(g_variant_get_child_value(arguments, i));
                GVariantPtr inner(g_variant_get_variant(element.get()));
                values.emplace_back(decode(document, inner.get()));
                rawValues.push_back(values.back().get());
            }
            GRef<JSCValue> result(jsc_value_function_callv(function.get(), static_cast<guint>(rawValues.size()), rawValues.data()));
            clearException(context);
            return reply(g_variant_new_tuple(nullptr, 0));
        }
        case MessageKind::EvaluateScript: {
            if (!g_variant_is_of_type(payload, G_VARIANT_TYPE("(tay)")))
                return fail();
            GVariantPtr script(g_variant_get_child_value(payload, 1));
            gsize length = 0;
            auto* text = static_cast<const char*>(g_variant_get_fixed_array(script.get(), &length, 1));
            GRef<JSCValue> result(jsc_context_evaluate(context, text ? text : "", static_cast<gssize>(length)));
            clearException(context);
            return reply(g_variant_new_tuple(nullptr, 0));
        }
        case MessageKind::GetScriptProperty:
        case MessageKind::GetScriptIndex:
        case MessageKind::ScriptObjectToString: {
            bool isProperty = message.kind == MessageKind::GetScriptProperty;
            bool isIndex = message.kind == MessageKind::GetScriptIndex;
            const char* type = isProperty ? "(tts)" : isIndex ? "(ttu)" : "(tt)";
            if (!g_variant_is_of_type(payload, G_VARIANT_TYPE(type)))
                return fail();
            GVariantPtr handleValue(g_variant_get_child_value(payload, 1));
            auto it = m_scriptObjects.find(g_variant_get_uint64(handleValue.get()));
            if (it == m_scriptObjects.end())
                return fail();
            auto* object = it->second.get();
            if (message.kind == MessageKind::ScriptObjectToString) {
                GBytes* bytes = jsc_value_to_string_as_bytes(object);
                clearException(context);
                gsize length = 0;
                auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &length)) : "";
                GVariant* text = newWireString(data ? data : "", length);
                if (bytes)
                    g_bytes_unref(bytes);
                return reply(text);
            }
            GRef<JSCValue> result;
            if (isProperty) {
                const char* name;
                g_variant_get(payload, "(tt&s)", nullptr, nullptr, &name);
                result.reset(jsc_value_is_object(object) ? jsc_value_object_get_property(object, name) : nullptr);
            } else {
                guint32 index;
                g_variant_get(payload, "(ttu)", nullptr, nullptr, &index);
                result.reset(jsc_value_is_object(object) ? jsc_value_object_get_property_at_index(object, index) : nullptr);
            }
            clearException(context);
            return reply(encode(document, result.get()));
        }
        default:
            return fail();
        }
    }

    void Extension::connectionDidClose(BridgeConnection&)
    {
        m_deferred.clear();
        m_pendingReleases.clear();
    }

}
}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, GVariant* userData)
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
}
