#include "platform/webext/PageValueCodec.h"
#include "platform/webext/ScriptCalls.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Foyer;

namespace {

// What the bootstrap gives a document, cut down to what the codec asks of it: one wrapper per
// shell object, reached through a reference, and the engine's own time of a date.
constexpr const char* bootstrapFunctions = R"JS(({
    wrap(handle, classIndex, generation) { return { wrapper: { handle, classIndex, generation } }; },
    deref() { return this.wrapper; },
    handleOf(value) { return value !== null && typeof value === 'object' ? value.handle : undefined; },
    dateValue(date) { return Date.prototype.getTime.call(date); },
}))JS";

// Whether two values are the same to a page: -0 and NaN as Object.is tells them, dates by their
// time, byte data and lists by their elements.
constexpr const char* sameValue = R"JS((function same(a, b) {
    if (a instanceof Date && b instanceof Date)
        return a.getTime() === b.getTime();
    if (a instanceof Uint8Array && b instanceof Uint8Array)
        return a.length === b.length && a.every((x, i) => x === b[i]);
    if (Array.isArray(a) && Array.isArray(b))
        return a.length === b.length && a.every((x, i) => same(x, b[i]));
    return Object.is(a, b);
}))JS";

class PageValueCodecTest : public testing::Test {
protected:
    PageValueCodecTest()
        : m_classes(2)
        , m_codec(m_classes)
        , m_document(std::make_shared<Document>())
    {
        GlobalContext context(JSGlobalContextCreate(nullptr));
        // The document keeps the one reference.
        JSGlobalContextRelease(context.get());
        m_document->context = std::move(context);
        auto* functions = JSValueToObject(this->context(), evaluate(bootstrapFunctions), nullptr);
        auto function = [&](const char* name) {
            return ProtectedValue(m_document->context.get(), propertyOf(this->context(), functions, name));
        };
        m_document->wrap = function("wrap");
        m_document->deref = function("deref");
        m_document->handleOf = function("handleOf");
        m_document->dateValue = function("dateValue");
        m_same = ProtectedValue(m_document->context.get(), evaluate(sameValue));
    }

    JSGlobalContextRef context() const { return m_document->context.get(); }
    Document& document() { return *m_document; }
    PageValueCodec& codec() { return m_codec; }

    JSValueRef evaluate(const char* script)
    {
        JSValueRef exception = nullptr;
        JSValueRef value = Foyer::evaluate(context(), script, nullptr, &exception);
        EXPECT_EQ(exception, nullptr) << script;
        return value;
    }

    bool same(JSValueRef value, JSValueRef expected)
    {
        return JSValueToBoolean(context(), callFunction(context(), m_same, { value, expected }));
    }

    GVariantPtr encode(JSValueRef value) { return adoptVariant(m_codec.encode(*m_document, value)); }
    JSValueRef decode(GVariant* value) { return m_codec.decode(*m_document, value); }
    JSValueRef decode(std::string_view type, const std::string& bytes)
    {
        return m_codec.decode(
            *m_document, WireBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), type);
    }

private:
    std::vector<ClassDescription> m_classes;
    PageValueCodec m_codec;
    DocumentPtr m_document;
    ProtectedValue m_same;
};

}

// What a page passes to the shell comes back as the same value when the shell passes it back.
TEST_F(PageValueCodecTest, PageValuesComeBackFromTheWireAsTheyWent)
{
    struct Case {
        const char* script;
        const char* wireType;
    } cases[] = {
        { "null", WireType::null },
        { "undefined", WireType::undefined },
        { "true", WireType::boolean },
        { "false", WireType::boolean },
        { "0", WireType::number },
        { "-0", WireType::number },
        { "NaN", WireType::number },
        { "-Infinity", WireType::number },
        { "1.7976931348623157e308", WireType::number },
        { "2 ** 53 + 2", WireType::number },
        { "''", WireType::string },
        { "'caf\\u00e9 \\u20ac \\ud83d\\ude00'", WireType::string },
        { "'a\\u0000b'", WireType::string },
        { "new Date(1700000000123)", WireType::date },
        { "new Date(-86400000)", WireType::date },
        { "new Uint8Array([0, 1, 255])", WireType::bytes },
        { "new Uint8Array(0)", WireType::bytes },
        // The bytes the view shows, not the whole buffer beneath it.
        { "new Uint8Array([9, 1, 2, 3]).subarray(1, 3)", WireType::bytes },
    };
    for (auto& [script, wireType] : cases) {
        JSValueRef value = evaluate(script);
        auto wire = encode(value);
        ASSERT_TRUE(wire) << script;
        EXPECT_STREQ(g_variant_get_type_string(wire.get()), wireType) << script;
        EXPECT_TRUE(same(decode(wire.get()), value)) << script;
    }
}

// The shell reads strings as UTF-8 bytes, NULs kept, and dates as milliseconds since 1970.
TEST_F(PageValueCodecTest, TheShellReadsStringsAsUTF8AndDatesAsMilliseconds)
{
    auto string = encode(evaluate("'caf\\u00e9\\u0000!'"));
    gsize length = 0;
    auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(string.get(), &length, 1));
    EXPECT_EQ(std::string(bytes, length), std::string("caf\xC3\xA9\0!", 7));

    auto date = encode(evaluate("new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))"));
    EXPECT_EQ(g_variant_get_int64(date.get()), 1704164645678);
}

// A shell object is one wrapper per page: each time the shell names it the page gets the same
// object, and the page's wrapper goes back as the shell's handle.
TEST_F(PageValueCodecTest, ShellObjectsAreOneWrapperEachAndGoBackAsTheirHandle)
{
    GVariantPtr handle(adoptVariant(g_variant_new("(tu)", static_cast<guint64>(41), 1u)));
    JSValueRef wrapper = decode(handle.get());
    ASSERT_TRUE(JSValueIsObject(context(), wrapper));
    EXPECT_TRUE(JSValueIsStrictEqual(context(), decode(handle.get()), wrapper));
    // Both receipts count against the one wrapper, for the release that comes when it dies.
    ASSERT_EQ(document().generations.size(), 1u);
    EXPECT_EQ(document().generations.begin()->second.handle, 41u);
    EXPECT_EQ(document().generations.begin()->second.receipts, 2u);

    auto back = encode(wrapper);
    EXPECT_STREQ(g_variant_get_type_string(back.get()), WireType::shellObject);
    guint64 handleBack;
    guint32 classIndex;
    g_variant_get(back.get(), "(tu)", &handleBack, &classIndex);
    EXPECT_EQ(handleBack, 41u);
    EXPECT_EQ(classIndex, 1u);

    // A class the shell never described gives no wrapper.
    GVariantPtr unknownClass(adoptVariant(g_variant_new("(tu)", static_cast<guint64>(42), 2u)));
    EXPECT_TRUE(JSValueIsNull(context(), decode(unknownClass.get())));
}

// Any other object of the page (arrays and functions too) crosses as a handle the shell holds;
// the shell's handle gives the page its own object back until the shell lets go of it.
TEST_F(PageValueCodecTest, PageObjectsCrossAsHandlesTheShellHolds)
{
    struct Case {
        const char* script;
        bool isFunction;
    } cases[] = {
        { "({ name: 'page object' })", false }, { "[1, 2, 3]", false }, { "(function () {})", true },
        { "({ handle: 99 })", false }, // looks like a wrapper, but of no shell object this page has
    };
    for (auto& [script, isFunction] : cases) {
        JSValueRef object = evaluate(script);
        auto wire = encode(object);
        ASSERT_STREQ(g_variant_get_type_string(wire.get()), WireType::scriptObject) << script;
        guint64 handle;
        gboolean function;
        g_variant_get(wire.get(), "(tb)", &handle, &function);
        EXPECT_EQ(bool(function), isFunction) << script;
        EXPECT_TRUE(JSValueIsStrictEqual(context(), decode(wire.get()), object)) << script;

        codec().releaseScriptObject(handle);
        EXPECT_EQ(codec().scriptObject(handle), nullptr) << script;
        EXPECT_TRUE(JSValueIsUndefined(context(), decode(wire.get()))) << script;
    }
}

// A call's arguments go as one list; what the shell sends as a list is an array, nested lists
// read down to the depth GLib reads, and deeper ones are null.
TEST_F(PageValueCodecTest, ListsCarryCallArgumentsAndStopAtTheReadDepth)
{
    WireWriter writer;
    codec().encodeArray(document(), evaluate("[1, 'two', null, new Uint8Array([3])]"), writer);
    GVariantPtr list(adoptVariant(newVariantFrom(WireType::list, writer)));
    EXPECT_STREQ(g_variant_get_type_string(list.get()), WireType::list);
    EXPECT_TRUE(same(decode(list.get()), evaluate("[1, 'two', null, new Uint8Array([3])]")));

    GVariantPtr nested(adoptVariant(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    for (unsigned level = 0; level < WireType::maximumReadDepth + 5; ++level) {
        GVariant* element = g_variant_new_variant(nested.get());
        nested = adoptVariant(g_variant_new_array(G_VARIANT_TYPE_VARIANT, &element, 1));
    }
    JSValueRef value = decode(nested.get());
    unsigned depth = 0;
    while (JSValueIsArray(context(), value)) {
        ++depth;
        value = JSObjectGetPropertyAtIndex(context(), JSValueToObject(context(), value, nullptr), 0, nullptr);
    }
    EXPECT_EQ(depth, WireType::maximumReadDepth);
    EXPECT_TRUE(JSValueIsNull(context(), value));
}

// Bytes from the shell are read as GLib reads them: a value of the wrong size is no value, and
// the page gets null (undefined for a page object the shell no longer holds).
TEST_F(PageValueCodecTest, MalformedWireValuesReadAsNull)
{
    struct Case {
        const char* type;
        std::string bytes;
        const char* expected;
    } cases[] = {
        { WireType::boolean, "", "null" },
        { WireType::boolean, "\x02", "true" },
        { WireType::number, "\x01\x02\x03", "null" },
        { WireType::date, "", "null" },
        { WireType::string, "\xFF", "'\\ufffd'" },
        { WireType::bytes, std::string("\0\x01", 2), "new Uint8Array([0, 1])" },
        { WireType::list, "", "[]" },
        // One element of a single byte: no type after its content.
        { WireType::list, "\x01\x01", "[null]" },
        { WireType::shellObject, std::string(8, '\0'), "null" },
        { WireType::scriptObject, std::string(15, '\0'), "null" },
        { WireType::scriptObject, std::string(16, '\0'), "undefined" },
        { "s", "text", "null" },
        { "(tt)", std::string(16, '\0'), "null" },
    };
    for (auto& [type, bytes, expected] : cases)
        EXPECT_TRUE(same(decode(type, bytes), evaluate(expected))) << type << " " << expected;
}
