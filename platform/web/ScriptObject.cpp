#include "platform/web/ScriptObject.h"

#include "platform/web/BridgeServer.h"
#include "platform/web/bridge/Messages.h"

namespace Foyer {

// Page values the shell holds: every use is a request to the page that owns it.

namespace {

    // What the page answers `request` with, one of its values; none once the page is gone.
    template <typename Request>
    std::optional<ScriptValue> valueFromPage(const std::weak_ptr<BridgeConnection>& page, const Request& request)
    {
        auto connection = page.lock();
        if (!connection)
            return std::nullopt;
        auto reply = connection->sendRequest(Request::kind, 0, request.write(), WaitMode::EventLoop);
        if (!reply)
            return std::nullopt;
        return BridgeServer::shared().decode(*connection, request.page, reply->get());
    }

}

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
        uint64_t handle = m_handle;
        connection->send(
            Messages::ReleaseScriptObjects::kind, 0, Messages::ReleaseScriptObjects { std::span(&handle, 1) }.write());
    }
}

std::optional<ScriptValue> ScriptObject::valueForKey(const std::string& key) const
{
    return valueFromPage(m_connection, Messages::GetScriptProperty { m_pageId, m_handle, key });
}

std::optional<ScriptValue> ScriptObject::valueAtIndex(uint32_t index) const
{
    return valueFromPage(m_connection, Messages::GetScriptIndex { m_pageId, m_handle, index });
}

std::string ScriptObject::toString() const
{
    auto connection = m_connection.lock();
    if (!connection)
        return {};
    auto reply = connection->sendRequest(Messages::ScriptObjectToString::kind, 0,
        Messages::ScriptObjectToString { m_pageId, m_handle }.write(), WaitMode::EventLoop);
    auto text = reply ? Messages::ScriptObjectToStringReply::read(*reply) : std::nullopt;
    return text ? std::string(text->text) : std::string();
}

}
