#include "platform/web/BridgeServer.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NearestName.h"
#include "platform/web/PageBridge.h"
#include "platform/web/ScriptObject.h"
#include "platform/web/WebContext.h"
#include "platform/web/bridge/Messages.h"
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

// Keeps the address, not a copy, so the class must outlive the server; a second registration of
// the same object does nothing. handleHello sends the descriptions at the handshake, so a class
// registered later is missing from what an already accepted peer was told.
void BridgeServer::registerScriptClass(const ScriptClass& scriptClass)
{
    for (auto* known : m_classes) {
        if (known == &scriptClass)
            return;
    }
    m_classes.push_back(&scriptClass);
}

// Ample for a Hello: the 64 digits of the token and their terminator make a payload of 65 bytes.
constexpr uint32_t handshakePayloadLimit = 4096;

// Turns 32 random bytes into 64 hexadecimal digits, high half first: the byte 167 gives 167 >> 4 =
// 10, "a", and 167 & 15 = 7, "7", so "a7".
static std::string randomToken()
{
    uint8_t bytes[32];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        // May deliver fewer bytes than asked or be interrupted, so only what arrived is counted
        // and the loop asks for the rest.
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

// Makes a directory that only this user can enter, with the socket inside, and watches it from the
// main loop. A call while already listening succeeds and changes nothing. A failure after the
// directory exists goes through shutdown(), which removes what was made so far.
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
    // The comparison is >= because the terminating zero must fit too: a path of 31 characters
    // copies 32 bytes below.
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

// Also undoes a half-finished listen(), so each step first tests whether its part exists. The
// watch goes before the descriptor it polls is closed, and the socket before its directory, since
// only an empty directory can be removed. Resetting the members makes a second call harmless and
// lets listen() start again. Peers already connected are not touched here.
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
// Peers holding the token at once: one per web process, and the shell starts no more than a few.
constexpr size_t authenticatedLimit = 8;
// Answers a peer has not taken yet, past which the shell reads nothing more of it; a peer that
// stays past it this long is closed. A page's largest answers (a command's output, a file it
// reads) are one message, which may be larger: what the peer takes brings the backlog down.
constexpr size_t outputBacklogLimit = 4 * 1024 * 1024;
constexpr int64_t outputBacklogGraceMicroseconds = 10 * G_USEC_PER_SEC;

// The id is cleared because GLib warns about removing a source that no longer exists; a second
// reset() then does nothing.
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
        peer->connection->setRefusesReplies(true);
        peer->connection->setOutputBacklogLimit(outputBacklogLimit, outputBacklogGraceMicroseconds);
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

// Null once connectionDidClose has run for the connection, even while the connection object itself
// still exists, so callers must test the result.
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
    if (peer->isAuthenticated)
        --m_authenticatedPeers;
    peer->handshakeDeadline.reset();
    MainThread::dispatch([peer = std::shared_ptr<Peer>(std::move(peer))] {});
}

GVariant* BridgeServer::classDescriptions() const
{
    // What each class shows, asked afresh of its tables: methods by script name with their
    // index, visible fields with theirs, and the relay functions its notices call. The names
    // live in `exposed` until the reply is written.
    std::vector<std::vector<ScriptClass::ExposedMember>> exposed;
    exposed.reserve(2 * m_classes.size());
    Messages::HelloReply reply;
    for (auto* scriptClass : m_classes) {
        Messages::HelloReply::Class description { scriptClass->className, {}, {}, scriptClass->answersDefaultMethod,
            {} };
        for (auto& method : exposed.emplace_back(scriptClass->exposedMethods())) {
            auto& row = scriptClass->methods[method.index];
            description.methods.push_back({ method.scriptName, static_cast<uint32_t>(method.index),
                row.keepsEventLoopRunning, row.silencesNotices });
        }
        for (auto& field : exposed.emplace_back(scriptClass->exposedFields())) {
            description.fields.push_back({ field.scriptName, static_cast<uint32_t>(field.index),
                scriptClass->fields[field.index].setter != nullptr });
        }
        description.relayScripts.assign(scriptClass->relayScripts.begin(), scriptClass->relayScripts.end());
        reply.classes.push_back(std::move(description));
    }
    return reply.write();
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

// Before the handshake the codec gets null in place of the peer's exports, just as a connection
// without a peer does.
ScriptValueCodec BridgeServer::codecFor(Peer& peer)
{
    return ScriptValueCodec(*peer.connection, peer.isAuthenticated ? &peer.exports : nullptr, m_classes);
}

// Formats arguments for the log: the strings a and b become ("a", "b"), and no arguments become
// (). Quotes inside a string are not escaped.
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

// Constant time: the token is the only secret between the two processes, so how long the
// comparison takes must not tell how much of a guess was right. Every byte of the expected token
// is looked at whatever the guess holds.
static bool tokensMatch(std::string_view presented, std::string_view expected)
{
    unsigned difference = presented.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        auto byte = i < presented.size() ? presented[i] : '\0';
        difference |= static_cast<unsigned>(static_cast<uint8_t>(byte ^ expected[i]));
    }
    return !difference;
}

void BridgeServer::handleHello(Peer& peer, Message& message)
{
    auto hello = Messages::Hello::read(message.payload);
    if (!hello) {
        peer.connection->close();
        return;
    }
    if (!tokensMatch(hello->token, m_token)) {
        peer.connection->close();
        return;
    }
    if (m_authenticatedPeers >= authenticatedLimit) {
        if (!m_refusedOverLimit)
            systemLog("Refused a bridge connection: " + std::to_string(authenticatedLimit)
                + " web processes are connected already");
        m_refusedOverLimit = true;
        peer.connection->close();
        return;
    }
    ++m_authenticatedPeers;
    peer.isAuthenticated = true;
    peer.connection->setRefusesReplies(false);
    m_sandboxNotes.notePeer(peer.connection->descriptor());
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
    auto* page = PageBridge::forPage(Messages::pageOfCall(message.payload));
    if (!page || !page->answersCallsFrom(*peer.connection)) {
        peer.connection->sendErrorReply(message.id);
        return nullptr;
    }
    return page;
}

void BridgeServer::handleLog(Peer&, PageBridge*, Message& message)
{
    if (auto log = Messages::Log::read(message.payload))
        systemLog(std::string(log->line));
}

void BridgeServer::handleReleaseObjects(Peer& peer, PageBridge*, Message& message)
{
    if (auto released = Messages::ReleaseObjects::read(message.payload)) {
        for (auto& release : released->releases)
            peer.exports.release(release.object, release.receipts);
    }
}

void BridgeServer::handlePageDocument(Peer& peer, PageBridge*, Message& message)
{
    auto& connection = *peer.connection;
    auto document = Messages::PageDocument::read(message.payload);
    auto* page = document ? PageBridge::forPage(document->page) : nullptr;
    if (!page || !page->documentDidChange(connection, std::string(document->uri), document->wantsGlobal))
        return connection.sendErrorReply(message.id);
    auto& view = page->view();
    Messages::PageDocumentReply reply;
    if (page->hasTrustedDocument())
        reply.global = adoptVariant(codecFor(peer).encode(ScriptValue(view.client().webViewScriptObject(view))));
    reply.frameName = view.frameName();
    // What the document's calls make is sent under handles from this one up: a notice of an older
    // object the document never met comes from another document, and the extension drops it.
    reply.firstHandle = nextExportedHandle();
    connection.sendReply(message.id, reply.write());
}

void BridgeServer::handleInvoke(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    auto call = Messages::Invoke::read(message.payload);
    auto* object = call ? peer.exports.object(call->object) : nullptr;
    auto methodIndex = call ? call->method : 0;
    if (!object || methodIndex >= object->scriptClass().methods.size())
        return connection.sendErrorReply(message.id);
    auto keepObject = object->shared_from_this();
    auto& scriptClass = object->scriptClass();
    auto& method = scriptClass.methods[methodIndex];
    // Asked afresh: only a method the allow-list holds is ever run.
    ScriptValue result;
    if (!scriptClass.isSelectorExcludedFromWebScript(method.selector) && method.handler)
        result = method.handler(
            *object, ScriptCall { page->view(), codecFor(peer).decodeArguments(page->pageId(), call->arguments) });
    if (!connection.isOpen())
        return;
    if (auto* made = result.shellObject())
        page->adopt(*made);
    // The page drops what it still holds of the object's runs up to this one.
    if (method.silencesNotices) {
        Messages::SilencingInvokeReply reply { adoptVariant(codecFor(peer).encode(result)),
            object->noticeGeneration() };
        return connection.sendReply(message.id, reply.write());
    }
    WireWriter writer;
    auto type = codecFor(peer).encode(result, writer);
    connection.sendReply(message.id, type, writer.bytes());
}

// The line above names neither the page nor what was meant; an author with a typo needs both.
static void logUndefinedMethodHint(const std::string& pageName, const ScriptClass& scriptClass, std::string_view name)
{
    // Must stay alive while knownNames is in use, since those are views into its strings.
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
    uint64_t handle = 0;
    std::string_view name;
    GVariantPtr arguments;
    if (auto call = isUndefined ? Messages::InvokeUndefined::read(message.payload) : std::nullopt) {
        handle = call->object;
        name = call->name;
        arguments = std::move(call->arguments);
    } else if (auto call = Messages::InvokeDefault::read(message.payload)) {
        handle = call->object;
        arguments = std::move(call->arguments);
    }
    auto* object = peer.exports.object(handle);
    if (!object)
        return connection.sendErrorReply(message.id);
    auto text = argumentsText(codecFor(peer).decodeArguments(page->pageId(), arguments.get()));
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
    uint64_t handle = 0;
    uint32_t fieldIndex = 0;
    GVariantPtr value;
    if (auto get = isGet ? Messages::GetField::read(message.payload) : std::nullopt) {
        handle = get->object;
        fieldIndex = get->index;
    } else if (auto set = Messages::SetField::read(message.payload)) {
        handle = set->object;
        fieldIndex = set->field;
        value = std::move(set->value);
    }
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
        field.setter(*object, codecFor(peer).decode(page->pageId(), value.get()));
    connection.sendReply(message.id, g_variant_new_tuple(nullptr, 0));
}

void BridgeServer::handleScriptDialog(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    auto& view = page->view();
    // Copies: the dialogs run the main loop, and the message may go meanwhile.
    auto text = [](auto dialog) { return dialog ? std::string(dialog->text) : std::string(); };
    GVariantPtr answer;
    switch (message.kind) {
    case MessageKind::JavaScriptConfirm: {
        bool isConfirmed
            = view.client().webViewRunJavaScriptConfirm(view, text(Messages::JavaScriptConfirm::read(message.payload)));
        answer = adoptVariant(Messages::JavaScriptConfirmReply { isConfirmed }.write());
        break;
    }
    case MessageKind::JavaScriptPrompt: {
        auto prompt = Messages::JavaScriptPrompt::read(message.payload);
        auto entered = view.client().webViewRunJavaScriptPrompt(
            view, text(prompt), prompt ? std::string(prompt->defaultText) : std::string());
        Messages::JavaScriptPromptReply reply;
        if (entered)
            reply.text = *entered;
        answer = adoptVariant(reply.write());
        break;
    }
    default:
        view.client().webViewRunJavaScriptAlert(view, text(Messages::JavaScriptAlert::read(message.payload)));
        answer = adoptVariant(g_variant_new_tuple(nullptr, 0));
    }
    if (connection.isOpen())
        connection.sendReply(message.id, answer.get());
}

void BridgeServer::handlePageGeometry(Peer& peer, PageBridge* page, Message& message)
{
    auto& connection = *peer.connection;
    auto geometry = Messages::PageGeometry::read(message.payload);
    auto& view = page->view();
    if (geometry && geometry->isSetFrame) {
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
    // The extension asks every so many lines when the shell has logged them, to bound how many it
    // has in flight; whatever the line turns out to be, it has been dealt with.
    if (message.flags & Streamed)
        peer.connection->sendReply(message.id, g_variant_new_tuple(nullptr, 0));
    auto received = Messages::ConsoleMessage::read(message.payload);
    // Any document of the page, the author's errors in an untrusted one too; never another
    // process's page.
    auto* page = received ? PageBridge::forPage(received->page) : nullptr;
    if (!page || !page->isHostedBy(*peer.connection))
        return;
    auto source = received->source;
    auto level = received->level;
    // The engine's numbers, as its web process sends them.
    constexpr ConsoleMessage::Source sources[] = { ConsoleMessage::Source::JavaScript, ConsoleMessage::Source::Network,
        ConsoleMessage::Source::ConsoleAPI, ConsoleMessage::Source::Security, ConsoleMessage::Source::Other };
    // One past them, the extension's own: how many lines of the page it dropped, in `line`.
    if (source == std::size(sources))
        return page->view().client().webViewDidDropConsoleMessages(page->view(), received->line);
    constexpr ConsoleMessage::Level levels[] = { ConsoleMessage::Level::Info, ConsoleMessage::Level::Log,
        ConsoleMessage::Level::Warning, ConsoleMessage::Level::Error, ConsoleMessage::Level::Debug };
    ConsoleMessage consoleMessage { source < std::size(sources) ? sources[source] : ConsoleMessage::Source::Other,
        level < std::size(levels) ? levels[level] : ConsoleMessage::Level::Log, std::string(received->text),
        std::string(received->sourceURL), received->line };
    page->view().client().webViewDidLogConsoleMessage(page->view(), consoleMessage);
}

void BridgeServer::handleDocumentLoaded(Peer& peer, PageBridge*, Message& message)
{
    auto loaded = Messages::DocumentLoaded::read(message.payload);
    // It needs no answer, so it is not a page's call; only the process of the page's trusted
    // document speaks for it.
    if (auto* page = loaded ? PageBridge::forPage(loaded->page) : nullptr;
        page && page->answersCallsFrom(*peer.connection))
        page->documentDidLoad();
}

const BridgeServer::MessageHandlers& BridgeServer::messageHandlers()
{
    // One handler per kind a web process may send, with the payload it takes, and whether it is a
    // page's call (answered only for a trusted document of a page this connection registered).
    // Any other kind is answered with an error.
    static const MessageHandlers handlers = [] {
        MessageHandlers table {};
        auto set = [&]<typename Received>(Received, MessageHandler handler, bool isPageCall = true) {
            table[static_cast<size_t>(Received::kind)] = { handler, Received::type, isPageCall };
        };
        constexpr bool fromTheProcess = false;
        set(Messages::Log {}, &BridgeServer::handleLog, fromTheProcess);
        set(Messages::ReleaseObjects {}, &BridgeServer::handleReleaseObjects, fromTheProcess);
        set(Messages::PageDocument {}, &BridgeServer::handlePageDocument, fromTheProcess);
        set(Messages::Invoke {}, &BridgeServer::handleInvoke);
        set(Messages::InvokeUndefined {}, &BridgeServer::handleInvokeUndefined);
        set(Messages::InvokeDefault {}, &BridgeServer::handleInvokeUndefined);
        set(Messages::GetField {}, &BridgeServer::handleField);
        set(Messages::SetField {}, &BridgeServer::handleField);
        set(Messages::JavaScriptAlert {}, &BridgeServer::handleScriptDialog);
        set(Messages::JavaScriptConfirm {}, &BridgeServer::handleScriptDialog);
        set(Messages::JavaScriptPrompt {}, &BridgeServer::handleScriptDialog);
        set(Messages::PageGeometry {}, &BridgeServer::handlePageGeometry);
        set(Messages::WindowClose {}, &BridgeServer::handleWindowClose);
        set(Messages::ConsoleMessage {}, &BridgeServer::handleConsoleMessage, fromTheProcess);
        set(Messages::DocumentLoaded {}, &BridgeServer::handleDocumentLoaded, fromTheProcess);
        return table;
    }();
    return handlers;
}

}
