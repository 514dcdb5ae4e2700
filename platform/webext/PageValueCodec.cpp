#include "platform/webext/PageValueCodec.h"
#include "platform/webext/ScriptCalls.h"
#include <cstring>

namespace Foyer {

GVariant* PageValueCodec::encode(Document& document, JSValueRef value)
{
    WireWriter writer;
    auto type = encode(document, value, writer);
    return newVariantFrom(type, writer);
}

std::string_view PageValueCodec::encode(Document& document, JSValueRef value, WireWriter& writer)
{
    auto* context = document.context.get();
    switch (value ? JSValueGetType(context, value) : kJSTypeUndefined) {
    case kJSTypeUndefined:
        return WireType::undefined;
    case kJSTypeNull:
        writer.appendByte(0);
        return WireType::null;
    case kJSTypeBoolean:
        writer.appendBoolean(JSValueToBoolean(context, value));
        return WireType::boolean;
    case kJSTypeNumber:
        writer.appendDouble(JSValueToNumber(context, value, nullptr));
        return WireType::number;
    case kJSTypeString: {
        auto text = utf8(context, value);
        writer.appendBytes(text.data(), text.size());
        return WireType::string;
    }
    case kJSTypeObject: {
        if (JSValueGetTypedArrayType(context, value, nullptr) == kJSTypedArrayTypeUint8Array) {
            auto data = typedArrayBytes(context, value);
            writer.appendBytes(data.data(), data.size());
            return WireType::bytes;
        }
        if (JSValueIsArray(context, value))
            break;
        // A shell object's proxy (callable for jobs and downloads) stands for the shell object.
        JSValueRef handle = callFunction(context, document.handleOf, { value });
        if (JSValueIsNumber(context, handle)) {
            auto shellHandle = handleFromValue(context, handle);
            auto it = document.wrappers.find(shellHandle);
            if (it != document.wrappers.end()) {
                writer.appendUint64(shellHandle);
                writer.appendUint32(it->second.classIndex);
                writer.align(8);
                return WireType::shellObject;
            }
        }
        if (JSValueIsDate(context, value)) {
            JSValueRef time = callFunction(context, document.dateValue, { value });
            if (JSValueIsNumber(context, time)) {
                writer.appendInt64(static_cast<int64_t>(JSValueToNumber(context, time, nullptr)));
                return WireType::date;
            }
        }
        break;
    }
    default:
        break;
    }
    bool isFunction
        = JSValueIsObject(context, value) && JSObjectIsFunction(context, JSValueToObject(context, value, nullptr));
    uint64_t handle = m_nextScriptObject++;
    m_scriptObjects.emplace(handle, ProtectedValue(context, value));
    writer.appendUint64(handle);
    writer.appendBoolean(isFunction);
    writer.align(8);
    return WireType::scriptObject;
}

JSValueRef PageValueCodec::decode(Document& document, GVariant* value)
{
    return decode(document, wireBytesOf(value), g_variant_get_type_string(value));
}

JSValueRef PageValueCodec::decode(Document& document, WireBytes value, std::string_view type, unsigned depth)
{
    auto* context = document.context.get();
    if (type == WireType::undefined)
        return JSValueMakeUndefined(context);
    if (type == WireType::boolean) {
        auto boolean = readWireFixed<uint8_t>(value);
        return boolean ? JSValueMakeBoolean(context, *boolean != 0) : JSValueMakeNull(context);
    }
    if (type == WireType::number) {
        auto number = readWireFixed<double>(value);
        return number ? JSValueMakeNumber(context, *number) : JSValueMakeNull(context);
    }
    if (type == WireType::string)
        return makeStringValue(context, { reinterpret_cast<const char*>(value.data()), value.size() });
    if (type == WireType::date) {
        auto milliseconds = readWireFixed<int64_t>(value);
        if (!milliseconds)
            return JSValueMakeNull(context);
        // The engine's own Date, whatever the page made of its global.
        JSValueRef time = JSValueMakeNumber(context, static_cast<double>(*milliseconds));
        JSObjectRef date = JSObjectMakeDate(context, 1, &time, nullptr);
        return date ? date : JSValueMakeNull(context);
    }
    if (type == WireType::bytes) {
        JSObjectRef array = JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, value.size(), nullptr);
        if (!array)
            return JSValueMakeNull(context);
        if (!value.empty())
            memcpy(static_cast<uint8_t*>(JSObjectGetTypedArrayBytesPtr(context, array, nullptr))
                    + JSObjectGetTypedArrayByteOffset(context, array, nullptr),
                value.data(), value.size());
        return array;
    }
    if (type == WireType::list) {
        if (depth >= WireType::maximumReadDepth)
            return JSValueMakeNull(context);
        WireArrayReader elements(value);
        // Elements go straight into the array, which the collector sees on this stack.
        JSObjectRef array = JSObjectMakeArray(context, 0, nullptr, nullptr);
        for (size_t i = 0; i < elements.count(); ++i) {
            auto element = readWireVariant(elements.element(i));
            JSValueRef decoded
                = element ? decode(document, element->content, element->type, depth + 1) : JSValueMakeNull(context);
            JSObjectSetPropertyAtIndex(context, array, static_cast<unsigned>(i), decoded, nullptr);
        }
        return array;
    }
    if (value.size() != WireType::handleTupleSize)
        return JSValueMakeNull(context);
    if (type == WireType::shellObject) {
        auto handle = readWireMember<uint64_t>(value, 0);
        auto classIndex = readWireMember<uint32_t>(value, 8);
        // One wrapper per shell object per page, so identity holds.
        auto it = document.wrappers.find(handle);
        if (it != document.wrappers.end()) {
            JSValueRef existing = callFunction(context, document.deref, it->second.reference.object(), {});
            if (JSValueIsObject(context, existing)) {
                ++document.generations[it->second.generation].receipts;
                return existing;
            }
        }
        if (classIndex >= m_classes.size())
            return JSValueMakeNull(context);
        uint64_t generation = document.nextGeneration++;
        JSValueRef reference = callFunction(context, document.wrap,
            { JSValueMakeNumber(context, static_cast<double>(handle)), JSValueMakeNumber(context, classIndex),
                JSValueMakeNumber(context, static_cast<double>(generation)) });
        JSValueRef wrapper = JSValueIsObject(context, reference)
            ? callFunction(context, document.deref, JSValueToObject(context, reference, nullptr), {})
            : nullptr;
        if (!wrapper || !JSValueIsObject(context, wrapper))
            return JSValueMakeNull(context);
        document.generations[generation] = { handle, 1 };
        document.wrappers[handle] = { classIndex, generation, ProtectedValue(context, reference) };
        return wrapper;
    }
    if (type == WireType::scriptObject) {
        auto it = m_scriptObjects.find(readWireMember<uint64_t>(value, 0));
        if (it != m_scriptObjects.end())
            return it->second.get();
        return JSValueMakeUndefined(context);
    }
    return JSValueMakeNull(context);
}

// The bootstrap's own array of a call's arguments.
void PageValueCodec::encodeArray(Document& document, JSValueRef array, WireWriter& writer)
{
    auto* context = document.context.get();
    static JSStringRef lengthName = JSStringCreateWithUTF8CString("length");
    // The array holds its elements for the collector while they are encoded.
    std::vector<JSValueRef> elements;
    if (array && JSValueIsArray(context, array)) {
        JSObjectRef object = JSValueToObject(context, array, nullptr);
        auto length = static_cast<unsigned>(
            JSValueToNumber(context, JSObjectGetProperty(context, object, lengthName, nullptr), nullptr));
        for (unsigned i = 0; i < length; ++i)
            elements.push_back(JSObjectGetPropertyAtIndex(context, object, i, nullptr));
    }
    encodeList(document, elements, writer);
}

void PageValueCodec::encodeList(Document& document, std::span<const JSValueRef> values, WireWriter& writer)
{
    writer.beginArray();
    for (JSValueRef value : values) {
        writer.beginElement();
        writer.endElement(encode(document, value, writer));
    }
    writer.endArray();
}

GVariant* PageValueCodec::encodeArray(Document& document, JSValueRef array)
{
    WireWriter writer;
    encodeArray(document, array, writer);
    return newVariantFrom(WireType::list, writer);
}

const ProtectedValue* PageValueCodec::scriptObject(uint64_t handle) const
{
    auto it = m_scriptObjects.find(handle);
    return it == m_scriptObjects.end() ? nullptr : &it->second;
}

}
