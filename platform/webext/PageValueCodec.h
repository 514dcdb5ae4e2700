#pragma once

#include "platform/web/bridge/BridgeMessage.h"
#include "platform/webext/ClassDescriptions.h"
#include "platform/webext/Document.h"
#include <span>
#include <string_view>
#include <vector>

namespace Foyer {

// A page's script values as the bridge carries them, and back. Shell objects cross as their
// handles and come back as the page's one wrapper of each; any other object or function of the
// page crosses as a handle the shell holds until it lets go of it.
class PageValueCodec {
public:
    // The classes of shell object the wire's class indexes name.
    explicit PageValueCodec(const std::vector<ClassDescription>& classes)
        : m_classes(classes)
    {
    }

    GVariant* encode(Document&, JSValueRef);
    JSValueRef decode(Document&, GVariant*);
    // Without GVariant: appends the value's serialised form to `writer` (at an 8-aligned end,
    // as a variant's content starts) and gives its type; reads one value of type `type`.
    std::string_view encode(Document&, JSValueRef, WireWriter&);
    JSValueRef decode(Document&, WireBytes, std::string_view type, unsigned depth = 0);
    // Values as an "av": a call's own arguments, or the elements of a script array.
    void encodeList(Document&, std::span<const JSValueRef>, WireWriter&);
    void encodeArray(Document&, JSValueRef array, WireWriter&);
    GVariant* encodeArray(Document&, JSValueRef array);

    // The page value the shell knows by `handle`; null once the shell has let go of it.
    const ProtectedValue* scriptObject(uint64_t handle) const;
    void releaseScriptObject(uint64_t handle) { m_scriptObjects.erase(handle); }
    void releaseScriptObjects() { m_scriptObjects.clear(); }

private:
    const std::vector<ClassDescription>& m_classes;
    std::unordered_map<uint64_t, ProtectedValue> m_scriptObjects; // page values the shell holds
    uint64_t m_nextScriptObject { 1 };
};

}
