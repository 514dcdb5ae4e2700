#include "platform/web/BridgeServer.h"

#include "platform/desktop/Log.h"
#include "platform/web/ScriptObject.h"
#include "platform/web/WebContext.h"
#include "platform/web/WebViewPrivate.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <cstring>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Foyer {

BridgeServer& BridgeServer::shared()
{
    static BridgeServer server;
    return server;
}

void BridgeServer::registerScriptClass(const ScriptClass& scriptClass)
{
    for (auto* known : m_classes) {
        if (known == &scriptClass)
            return;
    }
    m_classes.push_back(&scriptClass);
}

constexpr uint32_t handshakePayloadLimit = 4096;

static std::string randomToken()
{
    uint8_t bytes[32];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        ssize_t count = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (count > 0)
            filled += static_cast<size_t>(count);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (uint8_t byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

bool BridgeServer::listen()
{
    if (m_listeningSocket >= 0)
        return true;
    // Never inside the temporary directory, where pages can remove files.
    char templateName[] = "/tmp/foyer-bridge.XXXXXX";
    if (!g_mkdtemp_full(templateName, 0700))
        return false;
    m_directory = templateName;
    m_socketPath = m_directory + "/socket";
    m_token = randomToken();

    m_listeningSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (m_listeningSocket < 0 || m_socketPath.size() >= sizeof(address.sun_path)) {
        shutdown();
        return false;
    }
    memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    if (bind(m_listeningSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0
        || ::listen(m_listeningSocket, 16) < 0) {
        shutdown();
        return false;
    }
    m_acceptSource = g_unix_fd_add(m_listeningSocket, G_IO_IN, acceptConnection, this);
    return true;
}

void BridgeServer::shutdown()
{
    if (m_acceptSource)
        g_source_remove(m_acceptSource);
    m_acceptSource = 0;
    if (m_listeningSocket >= 0)
        close(m_listeningSocket);
    m_listeningSocket = -1;
    if (!m_socketPath.empty())
        g_unlink(m_socketPath.c_str());
    if (!m_directory.empty())
        g_rmdir(m_directory.c_str());
    m_socketPath.clear();
    m_directory.clear();
}

gboolean BridgeServer::acceptConnection(gint fd, GIOCondition, gpointer data)
{
    auto& server = *static_cast<BridgeServer*>(data);
    while (true) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            break;
        ucred credentials {};
        socklen_t length = sizeof(credentials);
        // Another user's process never gets in, whatever it knows.
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0 || credentials.uid != getuid()) {
            close(client);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        peer->connection = std::make_shared<BridgeConnection>(client, server);
        // Until it has shown the token a peer may send nothing but a short handshake: a stranger
        // must not make the shell buffer a large message.
        peer->connection->setMaximumPayloadSize(handshakePayloadLimit);
        auto* key = peer->connection.get();
        server.m_peers.emplace(key, std::move(peer));
        key->startWatching();
    }
    return G_SOURCE_CONTINUE;
}

BridgeServer::Peer* BridgeServer::peerFor(BridgeConnection& connection)
{
    auto it = m_peers.find(&connection);
    return it == m_peers.end() ? nullptr : it->second.get();
}

void BridgeServer::connectionDidClose(BridgeConnection& connection)
{
    streamAcknowledged(connection);
    auto it = m_peers.find(&connection);
    if (it == m_peers.end())
        return;
    // Let the connection finish unwinding its own stack before it goes.
    auto peer = std::move(it->second);
    m_peers.erase(it);
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        delete static_cast<Peer*>(data);
        return G_SOURCE_REMOVE; }, peer.release(), nullptr);
}

GVariant* BridgeServer::classDescriptions() const
{
    // What each class shows, asked afresh of its tables: methods by script name with their
    // index, visible fields with theirs.
    GVariantBuilder classes;
    g_variant_builder_init(&classes, G_VARIANT_TYPE("a(sa(sub)a(sub)b)"));
    for (auto* scriptClass : m_classes) {
        GVariantBuilder methods;
        g_variant_builder_init(&methods, G_VARIANT_TYPE("a(sub)"));
        for (auto& method : scriptClass->exposedMethods()) {
            g_variant_builder_add(&methods, "(sub)", method.scriptName.c_str(), static_cast<uint32_t>(method.index),
                scriptClass->methods[method.index].keepsEventLoopRunning);
        }
        GVariantBuilder fields;
        g_variant_builder_init(&fields, G_VARIANT_TYPE("a(sub)"));
        for (auto& field : scriptClass->exposedFields()) {
            g_variant_builder_add(&fields, "(sub)", field.scriptName.c_str(), static_cast<uint32_t>(field.index),
                scriptClass->fields[field.index].setter != nullptr);
        }
        std::string className(scriptClass->className);
        g_variant_builder_add(&classes, "(sa(sub)a(sub)b)", className.c_str(), &methods, &fields, scriptClass->answersDefaultMethod);
    }
    return g_variant_builder_end(&classes);
}

GVariant* BridgeServer::encode(BridgeConnection& connection, const ScriptValue& value)
{
    struct Visitor {
        BridgeServer& server;
        BridgeConnection& connection;
        GVariant* operator()(const ScriptNull&) const { return g_variant_new_tuple(nullptr, 0); }
        GVariant* operator()(const ScriptUndefined&) const { return g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr); }
        GVariant* operator()(bool value) const { return g_variant_new_boolean(value); }
        GVariant* operator()(double value) const { return g_variant_new_double(value); }
        GVariant* operator()(const std::string& value) const { return newWireString(value.data(), value.size()); }
        GVariant* operator()(const ScriptDate& value) const { return g_variant_new_int64(static_cast<int64_t>(value.millisecondsSince1970)); }
        GVariant* operator()(const ScriptBytes& value) const
        {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.bytes.data(), value.bytes.size(), 1);
            return g_variant_new_tuple(&bytes, 1);
        }
        GVariant* operator()(const ScriptList& list) const
        {
            std::vector<GVariant*> elements;
            elements.reserve(list.size());
            for (auto& element : list)
                elements.push_back(g_variant_new_variant(server.encode(connection, element)));
            return g_variant_new_array(G_VARIANT_TYPE_VARIANT, elements.data(), elements.size());
        }
        GVariant* operator()(const std::shared_ptr<ShellObject>& object) const
        {
            auto* peer = server.peerFor(connection);
            uint32_t classIndex = 0;
            for (; classIndex < server.m_classes.size(); ++classIndex) {
                if (server.m_classes[classIndex] == &object->scriptClass())
                    break;
            }
            if (!peer || classIndex == server.m_classes.size())
                return g_variant_new_tuple(nullptr, 0);
            auto [it, isNew] = peer->handles.try_emplace(object.get(), 0);
            if (isNew) {
                it->second = peer->nextHandle++;
                peer->objects.emplace(it->second, Exported { object, 0 });
            }
            ++peer->objects[it->second].count;
            GVariant* members[] = { g_variant_new_uint64(it->second), g_variant_new_uint32(classIndex) };
            return g_variant_new_tuple(members, G_N_ELEMENTS(members));
        }
        GVariant* operator()(const std::shared_ptr<ScriptObject>& object) const
        {
            return g_variant_new("(tb)", object->handle(), object->isFunction());
        }
    };
    return std::visit(Visitor { *this, connection }, value.storage());
}

ScriptValue BridgeServer::decode(BridgeConnection& connection, uint64_t pageId, GVariant* value)
{
    if (!value)
        return {};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("mv")))
        return ScriptValue(ScriptUndefined {});
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return ScriptValue(static_cast<bool>(g_variant_get_boolean(value)));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
        return ScriptValue(g_variant_get_double(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        return ScriptValue(std::string(data ? data : "", length));
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
        return ScriptValue(ScriptDate { static_cast<double>(g_variant_get_int64(value)) });
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(ay)"))) {
        GVariantPtr bytes(g_variant_get_child_value(value, 0));
        gsize length = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
        return ScriptValue(ScriptBytes { std::vector<uint8_t>(data, data + length) });
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("av"))) {
        ScriptList list;
        gsize count = g_variant_n_children(value);
        list.reserve(count);
        for (gsize i = 0; i < count; ++i) {
            GVariantPtr element(g_variant_get_child_value(value, i));
            GVariantPtr inner(g_variant_get_variant(element.get()));
            list.push_back(decode(connection, pageId, inner.get()));
        }
        return ScriptValue(std::move(list));
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(tu)"))) {
        guint64 handle;
        guint32 classIndex;
        g_variant_get(value, "(tu)", &handle, &classIndex);
        auto* peer = peerFor(connection);
        if (!peer)
            return {};
        auto it = peer->objects.find(handle);
        return it == peer->objects.end() ? ScriptValue() : ScriptValue(it->second.object);
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(tb)"))) {
        guint64 handle;
        gboolean isFunction;
        g_variant_get(value, "(tb)", &handle, &isFunction);
        return ScriptValue(std::make_shared<ScriptObject>(connection.weak_from_this(), pageId, handle, isFunction));
    }
    return {};
}

static ScriptArguments decodeArguments(BridgeServer& server, BridgeConnection& connection, uint64_t pageId, GVariant* arguments)
{
    ScriptArguments result;
    gsize count = g_variant_n_children(arguments);
    result.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        GVariantPtr element(g_variant_get_child_value(arguments, i));
        GVariantPtr inner(g_variant_get_variant(element.get()));
        result.push_back(server.decode(connection, pageId, inner.get()));
    }
    return result;
}

static std::string argumentsText(const ScriptArguments& arguments)
{
    std::string text = "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        text += i ? ", " : "";
        text += arguments[i].isString() ? "\"" + *arguments[i].string() + "\"" : arguments[i].toDisplayString();
    }
    return text + ")";
}

void BridgeServer::connectionDidReceiveRequest(BridgeConnection& connection, Message&& message)
{
    auto* peer = peerFor(connection);
    if (!peer)
        return;
    if (!peer->isAuthenticated) {
        if (message.kind == MessageKind::Hello)
            handleHello(*peer, message);
        else
            connection.close();
        return;
    }
    handleCall(*peer, message);
}

void BridgeServer::handleHello(Peer& peer, Message& message)
{
    const char* token = nullptr;
    if (!g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("(s)"))) {
        peer.connection->close();
        return;
    }
    g_variant_get(message.payload.get(), "(&s)", &token);
    // Constant time: the token is the only secret between the two processes.
    unsigned difference = strlen(token) != m_token.size();
    for (size_t i = 0; i < m_token.size() && !difference; ++i)
        difference |= static_cast<unsigned>(token[i] ^ m_token[i]);
    if (difference) {
        peer.connection->close();
        return;
    }
    peer.isAuthenticated = true;
    peer.connection->setMaximumPayloadSize(maximumPayloadSize);
    peer.connection->setLingers(true);
    peer.connection->sendReply(message.id, classDescriptions());
}

static bool isOfType(const Message& message, const char* type)
{
    return g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE(type));
}

ScriptValue BridgeServer::invokeMethod(Peer&, WebView& view, ShellObject& object, uint32_t methodIndex, const ScriptArguments& arguments)
{
    auto& scriptClass = object.scriptClass();
    if (methodIndex >= scriptClass.methods.size())
        return {};
    auto& method = scriptClass.methods[methodIndex];
    // Asked afresh: only a method the allow-list holds is ever run.
    if (scriptClass.isSelectorExcludedFromWebScript(method.selector) || !method.handler)
        return {};
    return method.handler(object, ScriptCall { view, arguments });
}

void BridgeServer::handleCall(Peer& peer, Message& message)
{
    auto& connection = *peer.connection;
    auto protect = connection.shared_from_this();
    auto fail = [&] {
        if (!(message.flags & Streamed))
            connection.sendErrorReply(message.id);
    };

    switch (message.kind) {
    case MessageKind::Log: {
        if (!isOfType(message, "(s)"))
            return connection.close();
        const char* line;
        g_variant_get(message.payload.get(), "(&s)", &line);
        systemLog(line);
        return;
    }
    case MessageKind::ReleaseObjects: {
        if (!isOfType(message, "a(tu)"))
            return connection.close();
        GVariantIter iterator;
        g_variant_iter_init(&iterator, message.payload.get());
        guint64 handle;
        guint32 count;
        while (g_variant_iter_next(&iterator, "(tu)", &handle, &count)) {
            auto it = peer.objects.find(handle);
            if (it == peer.objects.end())
                continue;
            it->second.count = it->second.count > count ? it->second.count - count : 0;
            if (!it->second.count) {
                peer.handles.erase(it->second.object.get());
                peer.objects.erase(it);
            }
        }
        return;
    }
    case MessageKind::StreamAcknowledged:
        streamAcknowledged(connection);
        return;
    case MessageKind::PageDocument: {
        if (!isOfType(message, "(tsb)"))
            return connection.close();
        guint64 pageId;
        const char* uri;
        gboolean wantsGlobal;
        g_variant_get(message.payload.get(), "(t&sb)", &pageId, &uri, &wantsGlobal);
        auto* view = webViewForPage(pageId);
        if (!view)
            return fail();
        auto& impl = view->impl();
        impl.connection = connection.weak_from_this();
        impl.hasDocument = true;
        // The shell's own check, beside the extension's: a document outside the trusted directory
        // never reaches a shell object.
        impl.hasTrustedDocument
            = wantsGlobal && isTrustedDocumentURI(uri, WebContext::shared().trustedDirectory()) && impl.uriIsTrusted;
        GVariant* global = g_variant_new_tuple(nullptr, 0);
        if (impl.hasTrustedDocument)
            global = encode(connection, ScriptValue(view->client().webViewScriptObject(*view)));
        return connection.sendReply(message.id, g_variant_new("(vs)", global, view->frameName().c_str()));
    }
    default:
        break;
    }

    // Everything below is a page's call: it must come from a trusted document of a page that this
    // process hosts.
    guint64 pageId = 0;
    // A payload of a basic type has no children; asking GLib for them aborts the process.
    if (g_variant_is_container(message.payload.get()) && g_variant_n_children(message.payload.get()) >= 1) {
        GVariantPtr first(g_variant_get_child_value(message.payload.get(), 0));
        if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT64))
            pageId = g_variant_get_uint64(first.get());
    }
    auto* view = webViewForPage(pageId);
    if (!view || view->impl().connection.lock().get() != &connection || !view->impl().hasTrustedDocument
        || !view->impl().uriIsTrusted)
        return fail();

    auto objectFor = [&](guint64 handle) -> ShellObject* {
        auto it = peer.objects.find(handle);
        return it == peer.objects.end() ? nullptr : it->second.object.get();
    };

    switch (message.kind) {
    case MessageKind::Invoke: {
        if (!isOfType(message, "(ttuav)"))
            return connection.close();
        // Member by member: a format string costs as much to read as the call's own work.
        GVariantPtr handleValue(g_variant_get_child_value(message.payload.get(), 1));
        GVariantPtr methodValue(g_variant_get_child_value(message.payload.get(), 2));
        GVariantPtr ownedArguments(g_variant_get_child_value(message.payload.get(), 3));
        guint64 handle = g_variant_get_uint64(handleValue.get());
        guint32 methodIndex = g_variant_get_uint32(methodValue.get());
        GVariant* arguments = ownedArguments.get();
        auto* object = objectFor(handle);
        if (!object)
            return fail();
        auto keepObject = object->shared_from_this();
        auto result = invokeMethod(peer, *view, *object, methodIndex, decodeArguments(*this, connection, pageId, arguments));
        if (connection.isOpen())
            connection.sendReply(message.id, encode(connection, result));
        return;
    }
    case MessageKind::InvokeUndefined:
    case MessageKind::InvokeDefault: {
        bool isUndefined = message.kind == MessageKind::InvokeUndefined;
        if (!isOfType(message, isUndefined ? "(ttsav)" : "(ttav)"))
            return connection.close();
        guint64 handle;
        const char* name = "";
        GVariant* arguments;
        if (isUndefined)
            g_variant_get(message.payload.get(), "(tt&s@av)", nullptr, &handle, &name, &arguments);
        else
            g_variant_get(message.payload.get(), "(tt@av)", nullptr, &handle, &arguments);
        GVariantPtr ownedArguments(arguments);
        auto* object = objectFor(handle);
        if (!object)
            return fail();
        auto text = argumentsText(decodeArguments(*this, connection, pageId, arguments));
        if (isUndefined)
            systemLog("invokeUndefinedMethodFromWebScript:(" + std::string(name) + ") withArguments:(" + text + ")");
        else if (object->scriptClass().answersDefaultMethod)
            systemLog("invokeDefaultMethodWithArguments:(" + text + ")");
        return connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    }
    case MessageKind::GetField:
    case MessageKind::SetField: {
        bool isGet = message.kind == MessageKind::GetField;
        if (!isOfType(message, isGet ? "(ttu)" : "(ttuv)"))
            return connection.close();
        guint64 handle;
        guint32 fieldIndex;
        GVariant* value = nullptr;
        if (isGet)
            g_variant_get(message.payload.get(), "(ttu)", nullptr, &handle, &fieldIndex);
        else
            g_variant_get(message.payload.get(), "(ttuv)", nullptr, &handle, &fieldIndex, &value);
        GVariantPtr ownedValue(value);
        auto* object = objectFor(handle);
        if (!object || fieldIndex >= object->scriptClass().fields.size())
            return fail();
        auto& field = object->scriptClass().fields[fieldIndex];
        std::string fieldName(field.name);
        if (object->scriptClass().isKeyExcludedFromWebScript(fieldName.c_str()))
            return fail();
        if (isGet)
            return connection.sendReply(message.id, encode(connection, field.getter(*object)));
        if (field.setter)
            field.setter(*object, decode(connection, pageId, value));
        return connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    }
    case MessageKind::JavaScriptAlert: {
        if (!isOfType(message, "(ts)"))
            return connection.close();
        const char* text;
        g_variant_get(message.payload.get(), "(t&s)", nullptr, &text);
        std::string alertText = text;
        view->client().webViewRunJavaScriptAlert(*view, alertText);
        if (connection.isOpen())
            connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
        return;
    }
    case MessageKind::PageGeometry: {
        if (!isOfType(message, "(tb)"))
            return connection.close();
        gboolean isSetFrame;
        g_variant_get(message.payload.get(), "(tb)", nullptr, &isSetFrame);
        if (isSetFrame) {
            view->client().webViewSetFrame(*view);
            return connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
        }
        auto frame = view->client().webViewFrame(*view);
        return connection.sendReply(message.id, encode(connection, ScriptList { frame.x, frame.y, frame.width, frame.height }));
    }
    default:
        return fail();
    }
}

// Page values the shell holds: every use is a request to the page that owns it.

ScriptObject::ScriptObject(std::weak_ptr<BridgeConnection> connection, uint64_t pageId, uint64_t handle, bool isFunction)
    : m_connection(std::move(connection))
    , m_pageId(pageId)
    , m_handle(handle)
    , m_isFunction(isFunction)
{
}

ScriptObject::~ScriptObject()
{
    // Only the main thread talks to pages; a holder that lets go elsewhere (a job thread while
    // the shell quits) leaves the value to the page's end.
    if (!g_main_context_is_owner(g_main_context_default()))
        return;
    if (auto connection = m_connection.lock(); connection && connection->isOpen()) {
        guint64 handle = m_handle;
        connection->send(MessageKind::ReleaseScriptObjects, 0, g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, &handle, 1, sizeof(guint64)));
    }
}

std::optional<ScriptValue> ScriptObject::valueForKey(const std::string& key) const
{
    auto connection = m_connection.lock();
    if (!connection)
        return std::nullopt;
    auto reply = connection->sendRequest(MessageKind::GetScriptProperty, 0, g_variant_new("(tts)", m_pageId, m_handle, key.c_str()));
    if (!reply)
        return std::nullopt;
    return BridgeServer::shared().decode(*connection, m_pageId, reply->get());
}

std::optional<ScriptValue> ScriptObject::valueAtIndex(uint32_t index) const
{
    auto connection = m_connection.lock();
    if (!connection)
        return std::nullopt;
    auto reply = connection->sendRequest(MessageKind::GetScriptIndex, 0, g_variant_new("(ttu)", m_pageId, m_handle, index));
    if (!reply)
        return std::nullopt;
    return BridgeServer::shared().decode(*connection, m_pageId, reply->get());
}

std::string ScriptObject::toString() const
{
    auto connection = m_connection.lock();
    if (!connection)
        return {};
    auto reply = connection->sendRequest(MessageKind::ScriptObjectToString, 0, g_variant_new("(tt)", m_pageId, m_handle));
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE_BYTESTRING))
        return {};
    gsize length = 0;
    auto* data = static_cast<const char*>(g_variant_get_fixed_array(reply->get(), &length, 1));
    return std::string(data ? data : "", length);
}

}
