#pragma once

#include "platform/web/ScriptValue.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Foyer {

class BridgeConnection;

// A page value (a function, an array, an object) that the shell holds. It stays alive in its
// page until the last holder lets go. All calls are synchronous requests to the page.
class ScriptObject {
public:
    ScriptObject(std::weak_ptr<BridgeConnection>, uint64_t pageId, uint64_t handle, bool isFunction);
    ~ScriptObject();
    ScriptObject(const ScriptObject&) = delete;
    ScriptObject& operator=(const ScriptObject&) = delete;

    uint64_t pageId() const { return m_pageId; }
    uint64_t handle() const { return m_handle; }
    bool isFunction() const { return m_isFunction; }

    // `valueForKey:` / `webScriptValueAtIndex:`; no value once the page is gone.
    std::optional<ScriptValue> valueForKey(const std::string&) const;
    std::optional<ScriptValue> valueAtIndex(uint32_t) const;
    // The page's String(value).
    std::string toString() const;

private:
    std::weak_ptr<BridgeConnection> m_connection;
    uint64_t m_pageId;
    uint64_t m_handle;
    bool m_isFunction;
};

}
