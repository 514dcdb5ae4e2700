/*
 * Turns script values into GVariants for a bridge connection and back, and keeps the table of
 * shell objects that pages refer to by number. Encoding checks list nesting first, then picks a
 * GVariant type by the kind of value; decoding tells the kinds apart by type, so the two must
 * change together. Encoding a shell object enters it in the table or raises its count, decoding
 * looks it up there, and release lowers the count until the entry goes.
 */
#include "platform/web/ScriptValueCodec.h"

#include "platform/foundation/Log.h"
#include "platform/web/ScriptObject.h"
#include <algorithm>

namespace Foyer {

// Counts occurrences, not messages: a list holding one object twice adds 2. Both maps gain and
// lose an entry together. Handles start at 1 and are not reused, so an object sent again after its
// entry went gets a new one.
uint64_t ExportedObjects::handleFor(const std::shared_ptr<ShellObject>& object)
{
    auto [it, isNew] = m_handles.try_emplace(object.get(), 0);
    if (isNew) {
        it->second = m_nextHandle++;
        m_objects.emplace(it->second, Exported { object, 0 });
    }
    ++m_objects[it->second].count;
    return it->second;
}

// The pointer is borrowed: the table's reference may be the last, so do not keep it past a
// release.
ShellObject* ExportedObjects::object(uint64_t handle) const
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : it->second.object.get();
}

// Shares ownership, so the object outlives a release that comes while the caller still uses it.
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
    // The count is unsigned, so it stops at 0: 3 less 2 leaves 1, 3 less 5 gives 0 instead of
    // wrapping round.
    it->second.count = it->second.count > count ? it->second.count - count : 0;
    if (!it->second.count) {
        // Goes first, as its key is read from the entry the next line destroys. A stale key could
        // match a later object made at the same address.
        m_handles.erase(it->second.object.get());
        m_objects.erase(it);
    }
}

namespace {

    // How deep lists may nest on the wire: each level is two of GVariant's, which refuses values
    // deeper than 128 and would hand the other side a default value in their place.
    constexpr unsigned maximumListDepth = 32;

    // The limit bounds the recursion as well as the result. Called with 33, a list nested 32 deep
    // gives 32 and passes; one nested 1000 deep is followed only to its 34th level, where the
    // limit is 0, and gives 34.
    unsigned listDepth(const ScriptValue& value, unsigned limit)
    {
        auto* list = std::get_if<ScriptList>(&value.storage());
        if (!list)
            return 0;
        unsigned deepest = 0;
        for (auto& element : *list) {
            if (deepest >= limit)
                break;
            deepest = std::max(deepest, listDepth(element, limit - 1));
        }
        return deepest + 1;
    }

    bool isOfWireType(GVariant* value, const char* type) { return g_variant_is_of_type(value, G_VARIANT_TYPE(type)); }

}

// The connection, table and class array are not owned and must outlive the codec.
ScriptValueCodec::ScriptValueCodec(
    BridgeConnection& connection, ExportedObjects* exports, std::span<const ScriptClass* const> classes)
    : m_connection(connection)
    , m_exports(exports)
    , m_classes(classes)
{
}

// Depth is measured before encoding starts, so a refused value has raised no object's count.
GVariant* ScriptValueCodec::encode(const ScriptValue& value)
{
    // Never a silently shortened value: a page gets null, and the log says why.
    if (listDepth(value, maximumListDepth + 1) > maximumListDepth) {
        systemLog("A value nested deeper than " + std::to_string(maximumListDepth)
            + " levels cannot reach a page; it gets null");
        return g_variant_new_tuple(nullptr, 0);
    }
    return encodeValue(value);
}

GVariant* ScriptValueCodec::encodeValue(const ScriptValue& value)
{
    struct Visitor {
        ScriptValueCodec& codec;
        GVariant* operator()(const ScriptNull&) const { return g_variant_new_tuple(nullptr, 0); }
        GVariant* operator()(const ScriptUndefined&) const
        {
            return g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr);
        }
        GVariant* operator()(bool value) const { return g_variant_new_boolean(value); }
        GVariant* operator()(double value) const { return g_variant_new_double(value); }
        GVariant* operator()(const std::string& value) const { return newWireString(value.data(), value.size()); }
        GVariant* operator()(const ScriptDate& value) const
        {
            return g_variant_new_int64(static_cast<int64_t>(value.millisecondsSince1970));
        }
        GVariant* operator()(const ScriptBytes& value) const
        {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.bytes.data(), value.bytes.size(), 1);
            // The tuple keeps bytes apart from a string, which decode reads as a bare array of
            // single bytes.
            return g_variant_new_tuple(&bytes, 1);
        }
        GVariant* operator()(const ScriptList& list) const
        {
            std::vector<GVariant*> elements;
            elements.reserve(list.size());
            for (auto& element : list)
                elements.push_back(g_variant_new_variant(codec.encodeValue(element)));
            // Elements are boxed as variants because a GVariant array has one element type; naming
            // it lets an empty list work too.
            return g_variant_new_array(G_VARIANT_TYPE_VARIANT, elements.data(), elements.size());
        }
        GVariant* operator()(const std::shared_ptr<ShellObject>& object) const
        {
            // Checked before handleFor, so an object sent as null is not counted. The class
            // travels as its position in m_classes: the third goes as 2.
            auto known = std::find(codec.m_classes.begin(), codec.m_classes.end(), &object->scriptClass());
            if (!codec.m_exports || known == codec.m_classes.end())
                return g_variant_new_tuple(nullptr, 0);
            GVariant* members[] = { g_variant_new_uint64(codec.m_exports->handleFor(object)),
                g_variant_new_uint32(static_cast<uint32_t>(known - codec.m_classes.begin())) };
            return g_variant_new_tuple(members, G_N_ELEMENTS(members));
        }
        GVariant* operator()(const std::shared_ptr<ScriptObject>& object) const
        {
            GVariant* members[]
                = { g_variant_new_uint64(object->handle()), g_variant_new_boolean(object->isFunction()) };
            // The boolean second member distinguishes this pair from a shell object's, which has a
            // uint32 there.
            return g_variant_new_tuple(members, G_N_ELEMENTS(members));
        }
    };
    return std::visit(Visitor { *this }, value.storage());
}

ScriptValue ScriptValueCodec::decode(uint64_t pageId, GVariant* value)
{
    if (!value)
        return {};
    if (isOfWireType(value, WireType::undefined))
        return ScriptValue(ScriptUndefined {});
    // gboolean is an int: without the cast, true would become the number 1.
    if (isOfWireType(value, WireType::boolean))
        return ScriptValue(static_cast<bool>(g_variant_get_boolean(value)));
    if (isOfWireType(value, WireType::number))
        return ScriptValue(g_variant_get_double(value));
    if (isOfWireType(value, WireType::string)) {
        gsize length = 0;
        auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        return ScriptValue(std::string(data ? data : "", length));
    }
    if (isOfWireType(value, WireType::date))
        return ScriptValue(ScriptDate { static_cast<double>(g_variant_get_int64(value)) });
    if (isOfWireType(value, WireType::bytes)) {
        GVariantPtr bytes(g_variant_get_child_value(value, 0));
        gsize length = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
        // Copied while the child reference is held, since data points into it.
        return ScriptValue(ScriptBytes { std::vector<uint8_t>(data, data + length) });
    }
    if (isOfWireType(value, WireType::list))
        return ScriptValue(decodeArguments(pageId, value));
    if (isOfWireType(value, WireType::shellObject)) {
        GVariantPtr handle(g_variant_get_child_value(value, 0));
        // The class number is not read back; a handle already released gives null.
        auto object = m_exports ? m_exports->sharedObject(g_variant_get_uint64(handle.get())) : nullptr;
        return object ? ScriptValue(object) : ScriptValue();
    }
    if (isOfWireType(value, WireType::scriptObject)) {
        GVariantPtr handle(g_variant_get_child_value(value, 0));
        GVariantPtr isFunction(g_variant_get_child_value(value, 1));
        // Makes a new ScriptObject at each decoding, even for a handle seen before, and holds the
        // connection weakly.
        return ScriptValue(std::make_shared<ScriptObject>(m_connection.weak_from_this(), pageId,
            g_variant_get_uint64(handle.get()), g_variant_get_boolean(isFunction.get())));
    }
    // Null's empty tuple ends here, as does an unrecognised type.
    return {};
}

// Also decodes nested lists, calling decode in turn; the argument must be an array of variants.
ScriptArguments ScriptValueCodec::decodeArguments(uint64_t pageId, GVariant* arguments)
{
    ScriptArguments result;
    gsize count = g_variant_n_children(arguments);
    result.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        GVariantPtr element(g_variant_get_child_value(arguments, i));
        GVariantPtr inner(g_variant_get_variant(element.get()));
        result.push_back(decode(pageId, inner.get()));
    }
    return result;
}

}
