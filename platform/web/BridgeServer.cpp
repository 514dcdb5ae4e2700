#include "platform/web/BridgeServer.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NearestName.h"
#include "platform/web/PageBridge.h"
#include "platform/web/ScriptObject.h"
#include "platform/web/WebContext.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <algorithm>
#include <cstring>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <optional>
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
        || ::listen(m_listeningSocket, 128) < 0) {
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

// A stranger that has not shown the token by then is closed: idle connections must not pile up.
constexpr guint handshakeSeconds = 3;
// Strangers at once; a new one beyond this closes the one that has waited longest.
constexpr size_t strangerLimit = 32;

void BridgeServer::ScheduledSource::reset()
{
    if (id)
        g_source_remove(id);
    id = 0;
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
        if (server.m_strangers.size() >= strangerLimit) {
            auto oldest = server.m_strangers.front();
            if (auto* peer = server.peerFor(*oldest))
                peer->connection->close();
        }
        auto peer = std::make_unique<Peer>();
        peer->connection = std::make_shared<BridgeConnection>(client, server);
        // Until it has shown the token a peer may send nothing but a short handshake: a stranger
        // must not make the shell buffer a large message.
        peer->connection->setMaximumPayloadSize(handshakePayloadLimit);
        auto* key = peer->connection.get();
        peer->handshakeDeadline.id = g_timeout_add_seconds(
            handshakeSeconds,
            [](gpointer connection) -> gboolean {
                auto& server = BridgeServer::shared();
                if (auto* peer = server.peerFor(*static_cast<BridgeConnection*>(connection))) {
                    peer->handshakeDeadline.id = 0;
                    peer->connection->close();
                }
                return G_SOURCE_REMOVE;
            },
            key);
        server.m_strangers.push_back(key);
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
    std::erase(m_strangers, &connection);
    auto it = m_peers.find(&connection);
    if (it == m_peers.end())
        return;
    // Let the connection finish unwinding its own stack before it goes.
    auto peer = std::move(it->second);
    m_peers.erase(it);
    peer->handshakeDeadline.reset();
    MainThread::dispatch([peer = std::shared_ptr<Peer>(std::move(peer))] {});
}

GVariant* BridgeServer::classDescriptions() const
{
    // What each class shows, asked afresh of its tables: methods by script name with their
    // index, visible fields with theirs.
    GVariantBuilder classes;
    g_variant_builder_init(&classes, G_VARIANT_TYPE("a(sa(subb)a(sub)b)"));
    for (auto* scriptClass : m_classes) {
        GVariantBuilder methods;
        g_variant_builder_init(&methods, G_VARIANT_TYPE("a(subb)"));
        for (auto& method : scriptClass->exposedMethods()) {
            auto& row = scriptClass->methods[method.index];
            g_variant_builder_add(&methods, "(subb)", method.scriptName.c_str(), static_cast<uint32_t>(method.index),
                row.keepsEventLoopRunning, row.silencesNotices);
        }
        GVariantBuilder fields;
        g_variant_builder_init(&fields, G_VARIANT_TYPE("a(sub)"));
        for (auto& field : scriptClass->exposedFields()) {
            g_variant_builder_add(&fields, "(sub)", field.scriptName.c_str(), static_cast<uint32_t>(field.index),
                scriptClass->fields[field.index].setter != nullptr);
        }
        std::string className(scriptClass->className);
        g_variant_builder_add(
            &classes, "(sa(subb)a(sub)b)", className.c_str(), &methods, &fields, scriptClass->answersDefaultMethod);
    }
    return g_variant_builder_end(&classes);
}

GVariant* BridgeServer::encode(BridgeConnection& connection, const ScriptValue& value)
{
    return codecFor(connection).encode(value);
}

ScriptValue BridgeServer::decode(BridgeConnection& connection, uint64_t pageId, GVariant* value)
{
    return codecFor(connection).decode(pageId, value);
}

ScriptArguments BridgeServer::decodeArguments(BridgeConnection& connection, uint64_t pageId, GVariant* arguments)
{
    return codecFor(connection).decodeArguments(pageId, arguments);
}

ScriptValueCodec BridgeServer::codecFor(BridgeConnection& connection)
{
    auto* peer = peerFor(connection);
    return peer ? codecFor(*peer) : ScriptValueCodec(connection, nullptr, m_classes);
}

ScriptValueCodec BridgeServer::codecFor(Peer& peer)
{
    return ScriptValueCodec(*peer.connection, peer.isAuthenticated ? &peer.exports : nullptr, m_classes);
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
    auto protect = connection.shared_from_this();
    auto kind = static_cast<size_t>(message.kind);
    auto& row = kind < messageHandlers().size() ? messageHandlers()[kind] : MessageHandlerRow {};
    if (!row.handler) {
        connection.sendErrorReply(message.id);
        return;
    }
    // A message of the wrong shape comes from a process that cannot be trusted to frame the next.
    if (!message.payload.isOfType(row.payloadType)) {
        connection.close();
        return;
    }
    PageBridge* page = nullptr;
    if (row.isPageCall && !(page = callingPage(*peer, message)))
        return;
    std::optional<PageBridge::CallScope> serving;
    if (page)
        serving.emplace(*page);
    (this->*row.handler)(*peer, page, message);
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
    peer.handshakeDeadline.reset();
    std::erase(m_strangers, peer.connection.get());
    peer.connection->setMaximumPayloadSize(maximumPayloadSize);
    peer.connection->setLingers(true);
    if (message.flags & SharesMemory)
        peer.connection->sendReplySharingMemory(message.id, classDescriptions());
    else
        peer.connection->sendReply(message.id, classDescriptions());
}

// The page a call comes from, when it may be answered: a trusted document of a page that this
// connection registered.
PageBridge* BridgeServer::callingPage(Peer& peer, Message& message)
{
    // Every page call's payload is a tuple that begins with the page.
    guint64 pageId = 0;
    if (message.payload.type().starts_with("(t"))
        pageId = readWireMember<uint64_t>(message.payload.bytes(), 0);
    auto* page = PageBridge::forPage(pageId);
    if (!page || !page->answersCallsFrom(*peer.connection)) {
        peer.connection->sendErrorReply(message.id);
        return nullptr;
    }
    return page;
}

void BridgeServer::handleLog(Peer&, PageBridge*, Message& message)
{
    const char* line;
    g_variant_get(message.payload.get(), "(&s)", &line);
    systemLog(line);
}

void BridgeServer::handleReleaseObjects(Peer& peer, PageBridge*, Message& message)
{
    GVariantIter iterator;
    g_variant_iter_init(&iterator, message.payload.get());
    guint64 handle;
    guint32 count;
    while (g_variant_iter_next(&iterator, "(tu)", &handle, &count))
        peer.exports.release(handle, count);
}

void BridgeServer::handlePageDocument(Peer& peer, PageBridge*, Message& message)
{
    auto& connection = *peer.connection;
    guint64 pageId;
    const char* uri;
    gboolean wantsGlobal;
    g_variant_get(message.payload.get(), "(t&sb)", &pageId, &uri, &wantsGlobal);
    auto* page = PageBridge::forPage(pageId);
    if (!page || !page->documentDidChange(connection, uri, wantsGlobal))
        return connection.sendErrorReply(message.id);
    auto& view = page->view();
    GVariant* global = g_variant_new_tuple(nullptr, 0);
    if (page->hasTrustedDocument())
        global = codecFor(peer).encode(ScriptValue(view.client().webViewScriptObject(view)));
    // What the document's calls make is sent under handles from this one up: a notice of an older
    // object the document never met comes from another document, and the extension drops it.
    connection.sendReply(message.id,
        g_variant_new("(vst)", global, view.frameName().c_str(), static_cast<guint64>(nextExportedHandle())));
}

void BridgeServer::handleInvoke(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    // (ttuav) read by hand: page, object, method, then the arguments to the end.
    auto payload = message.payload.bytes();
    auto* object = peer.exports.object(readWireMember<uint64_t>(payload, 8));
    auto methodIndex = readWireMember<uint32_t>(payload, 16);
    auto arguments = payload.size() > 24 ? payload.subspan(24) : WireBytes();
    if (!object || methodIndex >= object->scriptClass().methods.size())
        return connection.sendErrorReply(message.id);
    auto keepObject = object->shared_from_this();
    auto& scriptClass = object->scriptClass();
    auto& method = scriptClass.methods[methodIndex];
    // Asked afresh: only a method the allow-list holds is ever run.
    ScriptValue result;
    if (!scriptClass.isSelectorExcludedFromWebScript(method.selector) && method.handler)
        result = method.handler(
            *object, ScriptCall { page->view(), codecFor(peer).decodeArguments(page->pageId(), arguments) });
    if (!connection.isOpen())
        return;
    if (auto* made = result.shellObject())
        page->adopt(*made);
    // The page drops what it still holds of the object's runs up to this one.
    if (method.silencesNotices) {
        return connection.sendReply(message.id,
            g_variant_new("(vt)", codecFor(peer).encode(result), static_cast<guint64>(object->noticeGeneration())));
    }
    WireWriter writer;
    auto type = codecFor(peer).encode(result, writer);
    connection.sendReply(message.id, type, writer.bytes());
}

// The line above names neither the page nor what was meant; an author with a typo needs both.
static void logUndefinedMethodHint(const std::string& pageName, const ScriptClass& scriptClass, std::string_view name)
{
    auto methods = scriptClass.exposedMethods();
    std::vector<std::string_view> knownNames;
    for (auto& method : methods)
        knownNames.push_back(method.scriptName);
    std::string line = pageName + ": " + std::string(scriptClass.className) + " has no method " + std::string(name);
    if (auto nearest = nearestName(name, knownNames))
        line += "; did you mean " + std::string(*nearest) + "?";
    systemLog(line);
}

void BridgeServer::handleInvokeUndefined(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    bool isUndefined = message.kind == MessageKind::InvokeUndefined;
    guint64 handle;
    const char* name = "";
    GVariant* arguments;
    if (isUndefined)
        g_variant_get(message.payload.get(), "(tt&s@av)", nullptr, &handle, &name, &arguments);
    else
        g_variant_get(message.payload.get(), "(tt@av)", nullptr, &handle, &arguments);
    GVariantPtr ownedArguments(arguments);
    auto* object = peer.exports.object(handle);
    if (!object)
        return connection.sendErrorReply(message.id);
    auto text = argumentsText(codecFor(peer).decodeArguments(page->pageId(), arguments));
    if (isUndefined) {
        systemLog("invokeUndefinedMethodFromWebScript:(" + std::string(name) + ") withArguments:(" + text + ")");
        logUndefinedMethodHint(page->view().frameName(), object->scriptClass(), name);
    } else if (object->scriptClass().answersDefaultMethod)
        systemLog("invokeDefaultMethodWithArguments:(" + text + ")");
    connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
}

void BridgeServer::handleField(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    bool isGet = message.kind == MessageKind::GetField;
    guint64 handle;
    guint32 fieldIndex;
    GVariant* value = nullptr;
    if (isGet)
        g_variant_get(message.payload.get(), "(ttu)", nullptr, &handle, &fieldIndex);
    else
        g_variant_get(message.payload.get(), "(ttuv)", nullptr, &handle, &fieldIndex, &value);
    GVariantPtr ownedValue(value);
    auto* object = peer.exports.object(handle);
    if (!object || fieldIndex >= object->scriptClass().fields.size())
        return connection.sendErrorReply(message.id);
    auto& field = object->scriptClass().fields[fieldIndex];
    std::string fieldName(field.name);
    if (object->scriptClass().isKeyExcludedFromWebScript(fieldName.c_str()))
        return connection.sendErrorReply(message.id);
    if (isGet)
        return connection.sendReply(message.id, codecFor(peer).encode(field.getter(*object)));
    if (field.setter)
        field.setter(*object, codecFor(peer).decode(page->pageId(), value));
    connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
}

void BridgeServer::handleScriptDialog(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    auto& view = page->view();
    bool isPrompt = message.kind == MessageKind::JavaScriptPrompt;
    const char* text;
    const char* defaultText = "";
    if (isPrompt)
        g_variant_get(message.payload.get(), "(t&s&s)", nullptr, &text, &defaultText);
    else
        g_variant_get(message.payload.get(), "(t&s)", nullptr, &text);
    // Copies: the dialogs run the main loop, and the message may go meanwhile.
    std::string message_ = text;
    std::string default_ = defaultText;
    GVariant* answer;
    switch (message.kind) {
    case MessageKind::JavaScriptConfirm:
        answer = g_variant_new_boolean(view.client().webViewRunJavaScriptConfirm(view, message_));
        break;
    case MessageKind::JavaScriptPrompt: {
        auto text = view.client().webViewRunJavaScriptPrompt(view, message_, default_);
        answer = text ? newWireString(text->data(), text->size()) : g_variant_new_tuple(nullptr, 0);
        break;
    }
    default:
        view.client().webViewRunJavaScriptAlert(view, message_);
        answer = g_variant_new_tuple(nullptr, 0);
    }
    if (connection.isOpen())
        connection.sendReply(message.id, answer);
    else
        g_variant_unref(g_variant_ref_sink(answer));
}

void BridgeServer::handlePageGeometry(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    gboolean isSetFrame;
    g_variant_get(message.payload.get(), "(tb)", nullptr, &isSetFrame);
    auto& view = page->view();
    if (isSetFrame) {
        view.client().webViewSetFrame(view);
        return connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    }
    auto frame = view.client().webViewFrame(view);
    connection.sendReply(message.id, codecFor(peer).encode(ScriptList { frame.x, frame.y, frame.width, frame.height }));
}

void BridgeServer::handleWindowClose(Peer& peer, PageBridge* page, Message& message)
{
    page->view().client().webViewDidIgnoreClose(page->view());
    peer.connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
}

void BridgeServer::handleConsoleMessage(Peer& peer, PageBridge*, Message& message)
{
    guint64 pageId;
    guint32 source;
    guint32 level;
    const char* text;
    const char* sourceURL;
    guint32 line;
    g_variant_get(message.payload.get(), "(tuu&s&su)", &pageId, &source, &level, &text, &sourceURL, &line);
    // Any document of the page, the author's errors in an untrusted one too; never another
    // process's page.
    auto* page = PageBridge::forPage(pageId);
    if (!page || !page->isHostedBy(*peer.connection))
        return;
    // The engine's numbers, as its web process sends them.
    constexpr ConsoleMessage::Source sources[] = { ConsoleMessage::Source::JavaScript, ConsoleMessage::Source::Network,
        ConsoleMessage::Source::ConsoleAPI, ConsoleMessage::Source::Security, ConsoleMessage::Source::Other };
    constexpr ConsoleMessage::Level levels[] = { ConsoleMessage::Level::Info, ConsoleMessage::Level::Log,
        ConsoleMessage::Level::Warning, ConsoleMessage::Level::Error, ConsoleMessage::Level::Debug };
    ConsoleMessage consoleMessage { source < std::size(sources) ? sources[source] : ConsoleMessage::Source::Other,
        level < std::size(levels) ? levels[level] : ConsoleMessage::Level::Log, text, sourceURL, line };
    page->view().client().webViewDidLogConsoleMessage(page->view(), consoleMessage);
}

void BridgeServer::handleDocumentLoaded(Peer& peer, PageBridge*, Message& message)
{
    guint64 pageId;
    g_variant_get(message.payload.get(), "(t)", &pageId);
    // It needs no answer, so it is not a page's call; only the process of the page's trusted
    // document speaks for it.
    if (auto* page = PageBridge::forPage(pageId); page && page->answersCallsFrom(*peer.connection))
        page->documentDidLoad();
}

const BridgeServer::MessageHandlers& BridgeServer::messageHandlers()
{
    // One handler per kind a web process may send, with the payload it takes, and whether it is a
    // page's call (answered only for a trusted document of a page this connection registered).
    // Any other kind is answered with an error.
    static const MessageHandlers handlers = [] {
        MessageHandlers table {};
        auto set = [&](MessageKind kind, MessageHandler handler, const char* payloadType, bool isPageCall = true) {
            table[static_cast<size_t>(kind)] = { handler, payloadType, isPageCall };
        };
        constexpr bool fromTheProcess = false;
        set(MessageKind::Log, &BridgeServer::handleLog, "(s)", fromTheProcess);
        set(MessageKind::ReleaseObjects, &BridgeServer::handleReleaseObjects, "a(tu)", fromTheProcess);
        set(MessageKind::PageDocument, &BridgeServer::handlePageDocument, "(tsb)", fromTheProcess);
        set(MessageKind::Invoke, &BridgeServer::handleInvoke, "(ttuav)");
        set(MessageKind::InvokeUndefined, &BridgeServer::handleInvokeUndefined, "(ttsav)");
        set(MessageKind::InvokeDefault, &BridgeServer::handleInvokeUndefined, "(ttav)");
        set(MessageKind::GetField, &BridgeServer::handleField, "(ttu)");
        set(MessageKind::SetField, &BridgeServer::handleField, "(ttuv)");
        set(MessageKind::JavaScriptAlert, &BridgeServer::handleScriptDialog, "(ts)");
        set(MessageKind::JavaScriptConfirm, &BridgeServer::handleScriptDialog, "(ts)");
        set(MessageKind::JavaScriptPrompt, &BridgeServer::handleScriptDialog, "(tss)");
        set(MessageKind::PageGeometry, &BridgeServer::handlePageGeometry, "(tb)");
        set(MessageKind::WindowClose, &BridgeServer::handleWindowClose, "(t)");
        set(MessageKind::ConsoleMessage, &BridgeServer::handleConsoleMessage, "(tuussu)", fromTheProcess);
        set(MessageKind::DocumentLoaded, &BridgeServer::handleDocumentLoaded, "(t)", fromTheProcess);
        return table;
    }();
    return handlers;
}

// Page values the shell holds: every use is a request to the page that owns it.

ScriptObject::ScriptObject(
    std::weak_ptr<BridgeConnection> connection, uint64_t pageId, uint64_t handle, bool isFunction)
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
        connection->send(MessageKind::ReleaseScriptObjects, 0,
            g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, &handle, 1, sizeof(guint64)));
    }
}

std::optional<ScriptValue> ScriptObject::valueForKey(const std::string& key) const
{
    auto connection = m_connection.lock();
    if (!connection)
        return std::nullopt;
    auto reply = connection->sendRequest(MessageKind::GetScriptProperty, 0,
        g_variant_new("(tts)", m_pageId, m_handle, key.c_str()), WaitMode::EventLoop);
    if (!reply)
        return std::nullopt;
    return BridgeServer::shared().decode(*connection, m_pageId, reply->get());
}

std::optional<ScriptValue> ScriptObject::valueAtIndex(uint32_t index) const
{
    auto connection = m_connection.lock();
    if (!connection)
        return std::nullopt;
    auto reply = connection->sendRequest(
        MessageKind::GetScriptIndex, 0, g_variant_new("(ttu)", m_pageId, m_handle, index), WaitMode::EventLoop);
    if (!reply)
        return std::nullopt;
    return BridgeServer::shared().decode(*connection, m_pageId, reply->get());
}

std::string ScriptObject::toString() const
{
    auto connection = m_connection.lock();
    if (!connection)
        return {};
    auto reply = connection->sendRequest(
        MessageKind::ScriptObjectToString, 0, g_variant_new("(tt)", m_pageId, m_handle), WaitMode::EventLoop);
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE_BYTESTRING))
        return {};
    gsize length = 0;
    auto* data = static_cast<const char*>(g_variant_get_fixed_array(reply->get(), &length, 1));
    return std::string(data ? data : "", length);
}

}
