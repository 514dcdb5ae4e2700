/*
 * Carries script values between the shell and one connection's wire. Encoding walks a value,
 * appends its bytes to a WireWriter and returns the wire type that has to go with them; decoding
 * chooses by that type and reads the bytes back. Shell objects cross as handles from
 * ExportedObjects, which keeps them alive until the page has given back every sending; page values
 * cross as handles that a ScriptObject wraps. List nesting is bounded in both directions, and
 * content that cannot be read becomes null.
 */
#include "platform/web/ScriptValueCodec.h"

#include "platform/foundation/Log.h"
#include "platform/web/ScriptObject.h"
#include <algorithm>

namespace Foyer {

// Shared by all connections and starting at 1, so 0 is never an object's handle. It is a plain
// counter without a lock, so handles must be given out on one thread.
static uint64_t s_nextHandle { 1 };

uint64_t nextExportedHandle() { return s_nextHandle; }

// An object sent again keeps its handle and only its count grows: two sendings need a release of
// 2. The stored shared_ptr also keeps the address used as key in m_handles from passing to another
// object while the entry exists.
uint64_t ExportedObjects::handleFor(const std::shared_ptr<ShellObject>& object)
{
    auto [it, isNew] = m_handles.try_emplace(object.get(), 0);
    if (isNew) {
        it->second = s_nextHandle++;
        m_objects.emplace(it->second, Exported { object, 0 });
    }
    ++m_objects[it->second].count;
    return it->second;
}

ShellObject* ExportedObjects::object(uint64_t handle) const
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : it->second.object.get();
}

// For callers that must keep the object beyond a release of its handle; object() only lends it.
std::shared_ptr<ShellObject> ExportedObjects::sharedObject(uint64_t handle) const
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : it->second.object;
}

void ExportedObjects::release(uint64_t handle, uint32_t count)
{
    auto it = m_objects.find(handle);
    if (it == m_objects.end())
        return;
    // Stops at 0 instead of wrapping: 3 sendings less 5 released is 0. With 3 sent and 1 released
    // the entry stays, so an object sent again while a release was on its way keeps its handle.
    it->second.count = it->second.count > count ? it->second.count - count : 0;
    if (!it->second.count) {
        // The key comes from the entry, so m_handles has to be cleared before the entry and its
        // hold on the object go.
        m_handles.erase(it->second.object.get());
        m_objects.erase(it);
    }
}

namespace {

    // How deep lists may nest on the wire: each level is two of GVariant's, which refuses values
    // deeper than 128 and would hand the other side a default value in their place.
    constexpr unsigned maximumListDepth = 32;

    // 0 for a value that is no list, 1 for a flat or empty list. The limit bounds the recursion,
    // so even an extremely deep value is measured with little stack.
    unsigned listDepth(const ScriptValue& value, unsigned limit)
    {
        auto* list = std::get_if<ScriptList>(&value.storage());
        if (!list)
            return 0;
        unsigned deepest = 0;
        for (auto& element : *list) {
            // Also keeps limit - 1 from wrapping: at limit 0 the loop ends before its first
            // element.
            if (deepest >= limit)
                break;
            deepest = std::max(deepest, listDepth(element, limit - 1));
        }
        return deepest + 1;
    }

}

ScriptValueCodec::ScriptValueCodec(
    BridgeConnection& connection, ExportedObjects* exports, std::span<const ScriptClass* const> classes)
    : m_connection(connection)
    , m_exports(exports)
    , m_classes(classes)
{
}

std::string_view ScriptValueCodec::encode(const ScriptValue& value, WireWriter& writer)
{
    // Never a silently shortened value: a page gets null, and the log says why.
    if (listDepth(value, maximumListDepth + 1) > maximumListDepth) {
        // 32 levels still pass, 33 do not. The whole value is replaced, not just its deepest part,
        // and nothing of it has been written yet.
        systemLog("A value nested deeper than " + std::to_string(maximumListDepth)
            + " levels cannot reach a page; it gets null");
        writer.appendByte(0);
        return WireType::null;
    }
    return encodeValue(value, writer);
}

GVariant* ScriptValueCodec::encode(const ScriptValue& value)
{
    WireWriter writer;
    auto type = encode(value, writer);
    return newVariantFrom(type, writer);
}

// Does not check the depth itself, so values must come through encode, which measures the whole
// value once before this recursion starts.
std::string_view ScriptValueCodec::encodeValue(const ScriptValue& value, WireWriter& writer)
{
    struct Visitor {
        ScriptValueCodec& codec;
        WireWriter& writer;
        std::string_view operator()(const ScriptNull&) const
        {
            writer.appendByte(0);
            return WireType::null;
        }
        // Writes no content: the type alone says it, and decodeValue tests for it before looking
        // at the bytes.
        std::string_view operator()(const ScriptUndefined&) const { return WireType::undefined; }
        std::string_view operator()(bool value) const
        {
            writer.appendBoolean(value);
            return WireType::boolean;
        }
        std::string_view operator()(double value) const
        {
            writer.appendDouble(value);
            return WireType::number;
        }
        std::string_view operator()(const std::string& value) const
        {
            writer.appendBytes(value.data(), value.size());
            return WireType::string;
        }
        std::string_view operator()(const ScriptDate& value) const
        {
            // Fractions of a millisecond are dropped: 1500.7 travels as 1500.
            writer.appendInt64(static_cast<int64_t>(value.millisecondsSince1970));
            return WireType::date;
        }
        std::string_view operator()(const ScriptBytes& value) const
        {
            writer.appendBytes(value.bytes.data(), value.bytes.size());
            return WireType::bytes;
        }
        std::string_view operator()(const ScriptList& list) const
        {
            writer.beginArray();
            for (auto& element : list) {
                writer.beginElement();
                // An element's type is known only once its content is written, so it is handed
                // over at the end.
                writer.endElement(codec.encodeValue(element, writer));
            }
            writer.endArray();
            return WireType::list;
        }
        std::string_view operator()(const std::shared_ptr<ShellObject>& object) const
        {
            // Classes are matched by address, so scriptClass() has to return the very object
            // listed in m_classes. The position found is what the page receives, which makes the
            // order of that list part of the wire form.
            auto known = std::find(codec.m_classes.begin(), codec.m_classes.end(), &object->scriptClass());
            // Decided before handleFor, so that no sending is counted for an object the page never
            // receives and could not give back.
            if (!codec.m_exports || known == codec.m_classes.end()) {
                writer.appendByte(0);
                return WireType::null;
            }
            writer.appendUint64(codec.m_exports->handleFor(object));
            writer.appendUint32(static_cast<uint32_t>(known - codec.m_classes.begin()));
            // 8 bytes of handle and 4 of class index are padded from 12 to 16.
            writer.align(8);
            return WireType::shellObject;
        }
        std::string_view operator()(const std::shared_ptr<ScriptObject>& object) const
        {
            writer.appendUint64(object->handle());
            writer.appendBoolean(object->isFunction());
            // 9 bytes are padded to 16, the same size as a shell object's, so decodeValue can
            // check both with one comparison.
            writer.align(8);
            return WireType::scriptObject;
        }
    };
    return std::visit(Visitor { *this, writer }, value.storage());
}

ScriptValue ScriptValueCodec::decode(uint64_t pageId, GVariant* value)
{
    if (!value)
        return {};
    return decodeValue(pageId, wireBytesOf(value), g_variant_get_type_string(value), 0);
}

ScriptArguments ScriptValueCodec::decodeArguments(uint64_t pageId, GVariant* arguments)
{
    return decodeArguments(pageId, wireBytesOf(arguments));
}

ScriptArguments ScriptValueCodec::decodeArguments(uint64_t pageId, WireBytes arguments)
{
    // The argument list itself is depth 0; a list among the arguments has its elements read at
    // depth 1.
    return decodeList(pageId, arguments, 0);
}

ScriptValue ScriptValueCodec::decodeValue(uint64_t pageId, WireBytes value, std::string_view type, unsigned depth)
{
    if (type == WireType::undefined)
        return ScriptValue(ScriptUndefined {});
    if (type == WireType::boolean) {
        auto boolean = readWireFixed<uint8_t>(value);
        return boolean ? ScriptValue(*boolean != 0) : ScriptValue();
    }
    if (type == WireType::number) {
        auto number = readWireFixed<double>(value);
        return number ? ScriptValue(*number) : ScriptValue();
    }
    // Built from the length, so zero bytes inside the text survive.
    if (type == WireType::string)
        return ScriptValue(
            value.empty() ? std::string() : std::string(reinterpret_cast<const char*>(value.data()), value.size()));
    if (type == WireType::date) {
        auto time = readWireFixed<int64_t>(value);
        return time ? ScriptValue(ScriptDate { static_cast<double>(*time) }) : ScriptValue();
    }
    if (type == WireType::bytes)
        return ScriptValue(ScriptBytes { std::vector<uint8_t>(value.begin(), value.end()) });
    // Bounds the recursion on received bytes; a list beyond the limit becomes null while its
    // neighbours are still read.
    if (type == WireType::list)
        return depth < WireType::maximumReadDepth ? ScriptValue(decodeList(pageId, value, depth + 1)) : ScriptValue();
    // Only the two handle kinds are read below, at fixed offsets, so the size must be right first.
    // Null and unknown types end as null, here or at the last line.
    if (value.size() != WireType::handleTupleSize)
        return {};
    if (type == WireType::shellObject) {
        // Looked up among this connection's own exports; a handle it does not hold gives null.
        auto object = m_exports ? m_exports->sharedObject(readWireMember<uint64_t>(value, 0)) : nullptr;
        return object ? ScriptValue(object) : ScriptValue();
    }
    // Each decoded handle gets a ScriptObject of its own, whose destructor sends one release for
    // it.
    if (type == WireType::scriptObject)
        return ScriptValue(std::make_shared<ScriptObject>(m_connection.weak_from_this(), pageId,
            readWireMember<uint64_t>(value, 0), readWireMember<uint8_t>(value, 8) != 0));
    return {};
}

ScriptArguments ScriptValueCodec::decodeList(uint64_t pageId, WireBytes list, unsigned depth)
{
    WireArrayReader elements(list);
    ScriptArguments result;
    // Reserved only for the elements the bytes can hold whole (a value, its zero, a type, an
    // offset): a ScriptValue is many times the byte a malformed element takes, and those grow
    // the list as they are read.
    constexpr size_t smallestElementSize = 4;
    // 1000 bytes reserve room for at most 250 values, whatever count the reader gives.
    result.reserve(std::min(elements.count(), list.size() / smallestElementSize));
    for (size_t i = 0; i < elements.count(); ++i) {
        auto element = readWireVariant(elements.element(i));
        // An unreadable element still takes its place as null, so later arguments keep their
        // positions.
        result.push_back(element ? decodeValue(pageId, element->content, element->type, depth) : ScriptValue());
    }
    return result;
}

}
