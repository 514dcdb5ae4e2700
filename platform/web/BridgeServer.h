#pragma once

#include "platform/web/ScriptClass.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Foyer {

class WebView;

// The shell's side of the bridge: the listening socket in a private directory, the handshake
// (token and peer user), and one connection per web process with its table of exported objects.
class BridgeServer final : public BridgeConnectionClient {
public:
    static BridgeServer& shared();

    // The classes scripts can meet, in a fixed order: their index names them on the wire.
    void registerScriptClass(const ScriptClass&);
    const std::vector<const ScriptClass*>& scriptClasses() const { return m_classes; }

    bool listen();
    void shutdown();
    const std::string& socketPath() const { return m_socketPath; }
    const std::string& socketDirectory() const { return m_directory; }
    const std::string& token() const { return m_token; }

    // Values to and from the wire, for one connection.
    GVariant* encode(BridgeConnection&, const ScriptValue&);
    ScriptValue decode(BridgeConnection&, uint64_t pageId, GVariant*);

    void connectionDidReceiveRequest(BridgeConnection&, Message&&) override;
    void connectionDidClose(BridgeConnection&) override;

private:
    BridgeServer() = default;
    struct Exported {
        std::shared_ptr<ShellObject> object;
        uint64_t count;
    };
    struct Peer {
        std::shared_ptr<BridgeConnection> connection;
        bool isAuthenticated { false };
        std::unordered_map<uint64_t, Exported> objects;
        std::unordered_map<const ShellObject*, uint64_t> handles;
        uint64_t nextHandle { 1 };
    };
    static gboolean acceptConnection(gint fd, GIOCondition, gpointer);
    Peer* peerFor(BridgeConnection&);
    void handleHello(Peer&, Message&);
    void handleCall(Peer&, Message&);
    GVariant* classDescriptions() const;
    ScriptValue invokeMethod(Peer&, WebView&, ShellObject&, uint32_t methodIndex, const ScriptArguments&);

    std::vector<const ScriptClass*> m_classes;
    std::string m_directory;
    std::string m_socketPath;
    std::string m_token;
    int m_listeningSocket { -1 };
    unsigned m_acceptSource { 0 };
    std::unordered_map<BridgeConnection*, std::unique_ptr<Peer>> m_peers;
};

}
