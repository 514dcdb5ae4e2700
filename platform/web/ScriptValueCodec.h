#pragma once

// Inside platform/web only.

#include "platform/web/ScriptClass.h"
#include "platform/web/bridge/BridgeConnection.h"
#include <memory>
#include <span>
#include <unordered_map>

namespace Foyer {

// The shell objects one connection's pages hold, each under a handle of its own with how often it
// was sent: a page's wrappers give back what they received once they are collected.
class ExportedObjects {
public:
    // Counts one more sending.
    uint64_t handleFor(const std::shared_ptr<ShellObject>&);
    ShellObject* object(uint64_t handle) const;
    std::shared_ptr<ShellObject> sharedObject(uint64_t handle) const;
    void release(uint64_t handle, uint32_t count);

private:
    struct Exported {
        std::shared_ptr<ShellObject> object;
        uint64_t count;
    };
    std::unordered_map<uint64_t, Exported> m_objects;
    std::unordered_map<const ShellObject*, uint64_t> m_handles;
};

// The next handle any connection gives out: one is never given twice in the shell's life, so a
// document never meets a handle that meant another document's object.
uint64_t nextExportedHandle();

// Script values to and from the wire for one connection: the shell's only code that knows how
// each kind of value is written (the wire types of BridgeMessage.h).
class ScriptValueCodec {
public:
    // `exports` may be none for a connection that is not a page's: shell objects then go as null.
    ScriptValueCodec(BridgeConnection&, ExportedObjects*, std::span<const ScriptClass* const> classes);

    // Lists nested deeper than the wire allows go as null, with a log line.
    GVariant* encode(const ScriptValue&);
    ScriptValue decode(uint64_t pageId, GVariant*);
    // An "av" of arguments.
    ScriptArguments decodeArguments(uint64_t pageId, GVariant*);

    // The same without GVariant: appends the value's serialised form to `writer` (at an 8-aligned
    // end, as a variant's content starts) and gives its type.
    std::string_view encode(const ScriptValue&, WireWriter&);
    ScriptArguments decodeArguments(uint64_t pageId, WireBytes);

private:
    std::string_view encodeValue(const ScriptValue&, WireWriter&);
    ScriptValue decodeValue(uint64_t pageId, WireBytes, std::string_view type, unsigned depth);
    ScriptArguments decodeList(uint64_t pageId, WireBytes, unsigned depth);

    BridgeConnection& m_connection;
    ExportedObjects* m_exports;
    std::span<const ScriptClass* const> m_classes;
};

}
