#pragma once

#include "platform/web/SandboxCheck.h"
#include "platform/web/ScriptClass.h"
#include "platform/web/ScriptValueCodec.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Foyer {

class PageBridge;

// The shell's side of the bridge: the listening socket in a private directory, the handshake
// (token and peer user), and one connection per web process with its table of exported objects.
class BridgeServer final : public BridgeConnectionClient {
public:
    static BridgeServer& shared();

    // The classes scripts can meet, in a fixed order: their index names them on the wire.
    void registerScriptClass(const ScriptClass&);

    bool listen();
    void shutdown();
    const std::string& socketPath() const { return m_socketPath; }
    const std::string& socketDirectory() const { return m_directory; }
    const std::string& token() const { return m_token; }

    // Values to and from the wire, for one connection.
    GVariant* encode(BridgeConnection&, const ScriptValue&);
    ScriptValue decode(BridgeConnection&, uint64_t pageId, GVariant*);
    ScriptArguments decodeArguments(BridgeConnection&, uint64_t pageId, GVariant* arguments);

    void connectionDidReceiveRequest(BridgeConnection&, Message&&) override;
    void connectionDidClose(BridgeConnection&) override;

private:
    BridgeServer() = default;
    // A main-loop source removed with its owner.
    struct ScheduledSource {
        guint id { 0 };
        ScheduledSource() = default;
        ScheduledSource(const ScheduledSource&) = delete;
        ScheduledSource& operator=(const ScheduledSource&) = delete;
        ~ScheduledSource() { reset(); }
        void reset();
    };
    struct Peer {
        std::shared_ptr<BridgeConnection> connection;
        bool isAuthenticated { false };
        ScheduledSource handshakeDeadline;
        ExportedObjects exports;
    };
    using MessageHandler = void (BridgeServer::*)(Peer&, PageBridge*, Message&);
    struct MessageHandlerRow {
        MessageHandler handler { nullptr };
        std::string_view payloadType;
        bool isPageCall { false };
    };
    using MessageHandlers = std::array<MessageHandlerRow, static_cast<size_t>(lastMessageKind) + 1>;
    static const MessageHandlers& messageHandlers();

    static gboolean acceptConnection(gint fd, GIOCondition, gpointer);
    Peer* peerFor(BridgeConnection&);
    PageBridge* callingPage(Peer&, Message&);
    GVariant* classDescriptions() const;
    ScriptValueCodec codecFor(BridgeConnection&);
    ScriptValueCodec codecFor(Peer&);

    void handleHello(Peer&, Message&);
    void handleLog(Peer&, PageBridge*, Message&);
    void handleReleaseObjects(Peer&, PageBridge*, Message&);
    void handlePageDocument(Peer&, PageBridge*, Message&);
    void handleInvoke(Peer&, PageBridge*, Message&);
    void handleInvokeUndefined(Peer&, PageBridge*, Message&);
    void handleField(Peer&, PageBridge*, Message&);
    void handleScriptDialog(Peer&, PageBridge*, Message&);
    void handlePageGeometry(Peer&, PageBridge*, Message&);
    void handleWindowClose(Peer&, PageBridge*, Message&);
    void handleConsoleMessage(Peer&, PageBridge*, Message&);
    void handleDocumentLoaded(Peer&, PageBridge*, Message&);

    std::vector<const ScriptClass*> m_classes;
    std::string m_directory;
    std::string m_socketPath;
    std::string m_token;
    int m_listeningSocket { -1 };
    unsigned m_acceptSource { 0 };
    std::unordered_map<BridgeConnection*, std::unique_ptr<Peer>> m_peers;
    // Peers that have not shown the token yet, oldest first.
    std::vector<BridgeConnection*> m_strangers;
    size_t m_authenticatedPeers { 0 };
    SandboxCheck::PeerNotes m_sandboxNotes;
    // The refusal of a peer past the limit is logged once: a flood of them must not flood the log.
    bool m_refusedOverLimit { false };
};

}
