// The hand-written serialiser and readers of a call's values against GLib's own, byte for byte:
// the other side, or a later change, may read or write any message through GLib.

#include "platform/web/bridge/Messages.h"
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace Foyer;

namespace {

// A value a call carries, made both ways: a GLib tree and the hand-written bytes.
struct Made {
    GVariant* glib; // floating
    std::string type;
};

std::vector<uint8_t> serialised(GVariant* value)
{
    GVariantPtr owned = adoptVariant(value);
    std::vector<uint8_t> bytes(g_variant_get_size(owned.get()));
    g_variant_store(owned.get(), bytes.data());
    return bytes;
}

// A random value of the wire's kinds, lists nested up to `depth`; written to `writer` as it is made.
Made makeValue(std::mt19937& random, WireWriter& writer, int depth)
{
    auto pick = [&](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };
    switch (pick(depth > 0 ? 9 : 8)) {
    case 0:
        return { g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr), WireType::undefined };
    case 1:
        writer.appendByte(0);
        return { g_variant_new_tuple(nullptr, 0), WireType::null };
    case 2: {
        bool value = pick(2);
        writer.appendBoolean(value);
        return { g_variant_new_boolean(value), WireType::boolean };
    }
    case 3: {
        double value = std::uniform_real_distribution<double>(-1e9, 1e9)(random);
        writer.appendDouble(value);
        return { g_variant_new_double(value), WireType::number };
    }
    case 4: {
        // Lengths around the framing offsets' widths: 255 and 65535 bytes.
        static const size_t lengths[] = { 0, 1, 7, 8, 250, 255, 256, 300, 65530, 65536 };
        size_t length = lengths[pick(depth >= 2 ? std::size(lengths) : std::size(lengths) - 2)];
        std::string text(length, 'a' + static_cast<char>(pick(26)));
        writer.appendBytes(text.data(), text.size());
        return { newWireString(text.data(), text.size()), WireType::string };
    }
    case 5: {
        int64_t value = static_cast<int64_t>(random()) << 20;
        writer.appendInt64(value);
        return { g_variant_new_int64(value), WireType::date };
    }
    case 6: {
        std::vector<uint8_t> bytes(static_cast<size_t>(pick(20)), 0xab);
        writer.appendBytes(bytes.data(), bytes.size());
        GVariant* array = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        return { g_variant_new_tuple(&array, 1), WireType::bytes };
    }
    case 7: {
        uint64_t handle = random();
        if (pick(2)) {
            uint32_t classIndex = static_cast<uint32_t>(pick(40));
            writer.appendUint64(handle);
            writer.appendUint32(classIndex);
            writer.align(8);
            return { g_variant_new("(tu)", handle, classIndex), WireType::shellObject };
        }
        bool isFunction = pick(2);
        writer.appendUint64(handle);
        writer.appendBoolean(isFunction);
        writer.align(8);
        return { g_variant_new("(tb)", handle, isFunction), WireType::scriptObject };
    }
    default: {
        // Some lists long enough for offsets two bytes wide, of values that are no lists.
        int count = depth == 1 && !pick(4) ? 300 : pick(6);
        std::vector<GVariant*> elements;
        writer.beginArray();
        for (int i = 0; i < count; ++i) {
            writer.beginElement();
            auto element = makeValue(random, writer, depth - 1);
            writer.endElement(element.type);
            elements.push_back(g_variant_new_variant(element.glib));
        }
        writer.endArray();
        return { g_variant_new_array(G_VARIANT_TYPE_VARIANT, elements.data(), elements.size()), WireType::list };
    }
    }
}

bool isWireType(std::string_view type)
{
    for (std::string_view known :
        { WireType::null, WireType::undefined, WireType::boolean, WireType::number, WireType::string, WireType::date,
            WireType::bytes, WireType::list, WireType::shellObject, WireType::scriptObject })
        if (type == known)
            return true;
    return false;
}

// A value read back by hand, in GLib's text form, to compare with g_variant_print. A type the
// wire does not use is read as the decoders read it: as null, which GLib's unit value stands for.
std::string printed(WireBytes value, std::string_view type)
{
    if (!isWireType(type))
        return "()";
    GVariantPtr copy = adoptVariant(g_variant_new_from_data(
        reinterpret_cast<const GVariantType*>(type.data()), value.data(), value.size(), FALSE, nullptr, nullptr));
    // A fixed-size value of another size, as the readers' callers take it: the unit value.
    if (g_variant_get_size(copy.get()) != value.size())
        return "()";
    if (type != WireType::list) {
        GCharPtr text(g_variant_print(copy.get(), TRUE));
        return text.get();
    }
    WireArrayReader elements(value);
    std::string text = "[";
    for (size_t i = 0; i < elements.count(); ++i) {
        auto element = readWireVariant(elements.element(i));
        text += (i ? ", <" : "<") + (element ? printed(element->content, element->type) : "()") + ">";
    }
    return text + "]";
}

std::string printedByGLib(GVariant* value)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(WireType::list))) {
        GCharPtr text(g_variant_print(value, TRUE));
        return text.get();
    }
    std::string text = "[";
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
        GVariantPtr element(g_variant_get_child_value(value, i));
        GVariantPtr inner(g_variant_get_variant(element.get()));
        text += (i ? ", <" : "<") + printedByGLib(inner.get()) + ">";
    }
    return text + "]";
}

}

TEST(WireFormat, WrittenValuesAreGLibsBytesAndReadBackAsGLibReadsThem)
{
    std::mt19937 random(20270102);
    for (int round = 0; round < 400; ++round) {
        WireWriter writer;
        auto made = makeValue(random, writer, 3);
        GVariantPtr glib = adoptVariant(made.glib);
        auto expected = serialised(g_variant_ref(glib.get()));
        ASSERT_EQ(made.type, g_variant_get_type_string(glib.get()));
        ASSERT_EQ(writer.bytes(), expected) << "round " << round << ": " << printedByGLib(glib.get());
        EXPECT_EQ(printed(writer.bytes(), made.type), printedByGLib(glib.get())) << "round " << round;
    }
}

TEST(WireFormat, ACallsPayloadIsGLibsTupleAndAMessageCarriesItAsAVariant)
{
    WireWriter writer;
    Messages::Invoke::writeHead(writer, 7, 42, 3);
    writer.beginArray();
    writer.beginElement();
    writer.appendBytes("PATH", 4);
    writer.endElement(WireType::string);
    writer.beginElement();
    writer.appendDouble(2.5);
    writer.endElement(WireType::number);
    writer.endArray();
    EXPECT_EQ(writer.bytes(),
        serialised(g_variant_new_parsed("(uint64 7, uint64 42, uint32 3, [<[byte 0x50, 0x41, 0x54, 0x48]>, <2.5>])")));

    WireWriter empty;
    Messages::Invoke::writeHead(empty, 7, 42, 3);
    empty.beginArray();
    empty.endArray();
    EXPECT_EQ(empty.bytes(), serialised(g_variant_new_parsed("(uint64 7, uint64 42, uint32 3, @av [])")));

    // What reaches the other side: a "v" of the payload, read by hand into its content and type.
    auto wrapped = serialised(g_variant_new_variant(g_variant_new_parsed("(uint64 7, uint64 42, uint32 3, @av [])")));
    auto variant = readWireVariant(wrapped);
    ASSERT_TRUE(variant);
    EXPECT_EQ(variant->type, Messages::Invoke::type);
    EXPECT_EQ(std::vector<uint8_t>(variant->content.begin(), variant->content.end()), empty.bytes());
    auto call = Messages::Invoke::read(MessagePayload(
        g_memdup2(variant->content.data(), variant->content.size()), variant->content.size(), variant->type));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->object, 42u);
    EXPECT_EQ(call->method, 3u);
    EXPECT_EQ(readWireMember<uint64_t>(variant->content, 20), 0u) << "past the end: zero";
}

TEST(WireFormat, MalformedFramingReadsAsGLibReadsIt)
{
    struct Case {
        const char* description;
        std::vector<uint8_t> bytes;
    };
    // An "av" whose elements are each a byte string "x" (bytes 'x', 0, 'a', 'y').
    const std::vector<Case> cases = {
        { "empty", {} },
        { "one element", { 'x', 0, 'a', 'y', 4 } },
        { "two elements", { 'x', 0, 'a', 'y', 0, 0, 0, 0, 'x', 0, 'a', 'y', 4, 12 } },
        { "last offset past the end", { 'x', 0, 'a', 'y', 40 } },
        { "offsets not a whole number", { 'x', 0, 'a', 'y', 3, 4 } },
        { "an element ending past the offsets", { 'x', 0, 'a', 'y', 0, 0, 0, 0, 'x', 0, 'a', 'y', 13, 12 } },
        { "offsets out of order", { 'x', 0, 'a', 'y', 0, 0, 0, 0, 'x', 0, 'a', 'y', 12, 4, 12 } },
        { "an element with no type", { 'x', 'x', 'x', 'x', 4 } },
        { "an element of two types", { 'x', 0, 'a', 'y', 'b', 5 } },
        { "a number of the wrong size", { 1, 2, 3, 0, 'd', 5 } },
        { "only offsets", { 0 } },
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        GVariantPtr glib = adoptVariant(g_variant_new_from_data(
            G_VARIANT_TYPE("av"), testCase.bytes.data(), testCase.bytes.size(), FALSE, nullptr, nullptr));
        EXPECT_EQ(printed(testCase.bytes, WireType::list), printedByGLib(glib.get()));
    }
}

TEST(WireFormat, FixedSizesAreGLibs)
{
    // GLib gives a value made of no bytes the fixed size of its type, zero-filled.
    auto sizeByGLib = [](const char* type) -> std::optional<size_t> {
        GVariantPtr value
            = adoptVariant(g_variant_new_from_data(G_VARIANT_TYPE(type), nullptr, 0, FALSE, nullptr, nullptr));
        size_t size = g_variant_get_size(value.get());
        return size ? std::optional<size_t>(size) : std::nullopt;
    };
    for (const char* type : { "b", "y", "n", "q", "i", "u", "h", "x", "t", "d", "()", "(())", "(tu)", "(tb)", "(ttu)",
             "(yt)", "(ty)", "(by)", "(qi)", "(yqy)", "((y)t)", "(y(t))", "{yt}", "(ub(y))", "(tuussu)", "s", "ay",
             "av", "mv", Messages::Invoke::type.data(), "(ts)", "a(tu)", "(ymy)", "{sv}", "v", "o", "g", "(yay)" }) {
        EXPECT_EQ(wireFixedSize(type), sizeByGLib(type)) << type;
    }
}
