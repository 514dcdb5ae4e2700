// The shell's reading and writing of a page's values: every kind, as GLib writes them, and what
// a malformed or too deeply nested value from a hostile page becomes.

#include "platform/web/ScriptObject.h"
#include "platform/web/ScriptValueCodec.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Foyer;

namespace {

struct QuietClient : BridgeConnectionClient {
    void connectionDidReceiveRequest(BridgeConnection&, Message&&) override { }
    void connectionDidClose(BridgeConnection&) override { }
};

// A value in a few words, to compare what was read with what was meant.
std::string describe(const ScriptValue& value)
{
    // One overload stands for each kind a value can hold. Without the bool overload a boolean
    // would convert to double and print as a number, so the two must stay apart.
    struct Visitor {
        std::string operator()(const ScriptNull&) const { return "null"; }
        std::string operator()(const ScriptUndefined&) const { return "undefined"; }
        std::string operator()(bool value) const { return value ? "true" : "false"; }
        std::string operator()(double value) const { return std::to_string(value); }
        std::string operator()(const std::string& value) const { return "'" + value + "'"; }
        std::string operator()(const ScriptDate& value) const
        {
            return "date " + std::to_string(value.millisecondsSince1970);
        }
        std::string operator()(const ScriptBytes& value) const { return "bytes " + std::to_string(value.bytes.size()); }
        std::string operator()(const ScriptList& list) const
        {
            std::string text = "[";
            // The opening bracket makes the text one character long, and no description is empty,
            // so a length above 1 means an element is already written and a comma is due: "["
            // becomes "[true", then "[true, null".
            for (auto& element : list)
                text += (text.size() > 1 ? ", " : "") + describe(element);
            return text + "]";
        }
        std::string operator()(const std::shared_ptr<ShellObject>&) const { return "shell object"; }
        std::string operator()(const std::shared_ptr<ScriptObject>& object) const
        {
            return "page object " + std::to_string(object->handle());
        }
    };
    return std::visit(Visitor {}, value.storage());
}

class ScriptValueCodecTest : public testing::Test {
protected:
    ScriptValueCodecTest()
    {
        // One end of the pair goes to the connection and the other stays in m_peer, which the
        // destructor closes. The check is an EXPECT because an ASSERT returns from its function,
        // which a constructor does not allow.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_connection = std::make_shared<BridgeConnection>(fds[0], m_client);
        m_peer = fds[1];
    }
    ~ScriptValueCodecTest() override { close(m_peer); }

    ScriptValueCodec codec() { return ScriptValueCodec(*m_connection, nullptr, {}); }

    // Arguments as a page's extension writes them.
    std::string decodedArguments(const WireWriter& arguments)
    {
        // The writer's raw bytes are labelled as a list without being checked, so malformed bytes
        // reach the decoder as they are. Wrapping the result in a ScriptValue lets describe print
        // it with brackets.
        GVariantPtr value = adoptVariant(newVariantFrom(WireType::list, arguments));
        return describe(ScriptValue(codec().decodeArguments(1, value.get())));
    }

    // Members are destroyed in reverse order, so the client declared here outlives the fixture's
    // hold on the connection that was given it.
    QuietClient m_client;
    std::shared_ptr<BridgeConnection> m_connection;
    int m_peer { -1 };
};

}

TEST_F(ScriptValueCodecTest, EveryKindIsReadAsGLibWritesIt)
{
    // Each <...> boxes its value in a variant, which lets one array hold mixed types. An empty
    // maybe has no type of its own, hence the @mv before nothing.
    GVariantPtr arguments = adoptVariant(g_variant_new_parsed(
        "[<true>, <2.5>, <[byte 0x61, 0x00, 0x62]>, <int64 1000>, <([byte 1, 2, 3],)>, <@mv nothing>, <()>,"
        " <[<1.0>, <[<false>]>]>, <(uint64 9, true)>, <(uint64 4, uint32 0)>, <'a GLib string'>]"));
    auto decoded = codec().decodeArguments(1, arguments.get());
    // The zero byte is added as a character, since a string literal read as a C string would end
    // there and the test would lose "b".
    EXPECT_EQ(describe(ScriptValue(std::move(decoded))),
        std::string("[true, 2.500000, 'a") + '\0'
            + "b', date 1000.000000, bytes 3, undefined, null, [1.000000, [false]], page object 9, null, null]")
        << "a shell object this connection never sent, and a type no page writes, are null";
}

TEST_F(ScriptValueCodecTest, WrittenValuesAreReadBackTheSame)
{
    // The list includes an empty list and a nested empty string, whose encodings have no content
    // bytes of their own to mark them.
    ScriptValue value(ScriptList { ScriptValue(true), ScriptValue(-0.5), ScriptValue(std::string("text")),
        ScriptValue(ScriptDate { 1234 }), ScriptValue(ScriptBytes { { 1, 2 } }), ScriptValue(ScriptUndefined {}),
        ScriptValue(), ScriptValue(ScriptList {}), ScriptValue(ScriptList { ScriptValue(std::string()) }) });
    GVariantPtr encoded = adoptVariant(codec().encode(value));
    EXPECT_STREQ(g_variant_get_type_string(encoded.get()), WireType::list);
    // Reading back alone would accept an encoding that only this codec understands; normal form
    // means GLib also finds the bytes canonical.
    EXPECT_TRUE(g_variant_is_normal_form(encoded.get()));
    EXPECT_EQ(describe(codec().decode(1, encoded.get())), describe(value));
}

TEST_F(ScriptValueCodecTest, MalformedAndTooDeepValuesAreNull)
{
    // A number, a boolean and a page object of the wrong sizes, among good values.
    WireWriter arguments;
    // Writes the bytes first and names the type afterwards, so the size can disagree with the
    // type: three bytes for a number, where a double takes eight.
    auto element = [&](std::initializer_list<uint8_t> bytes, const char* type) {
        arguments.beginElement();
        for (uint8_t byte : bytes)
            arguments.appendByte(byte);
        arguments.endElement(type);
    };
    arguments.beginArray();
    element({ 1, 2, 3 }, WireType::number);
    element({ 1, 1 }, WireType::boolean);
    element({ 1 }, WireType::scriptObject);
    // A good boolean after three bad elements shows that a refused element does not shift where
    // the next one is read.
    element({ 1 }, WireType::boolean);
    arguments.endArray();
    EXPECT_EQ(decodedArguments(arguments), "[null, null, null, true]");

    // Lists inside lists, far deeper than any page's: read to a bound, then null.
    WireWriter deep;
    constexpr int levels = 200;
    for (int i = 0; i < levels; ++i) {
        deep.beginArray();
        deep.beginElement();
    }
    deep.appendBoolean(true);
    deep.endElement(WireType::boolean);
    for (int i = 0; i < levels; ++i) {
        deep.endArray();
        // The outermost array lies in no element, so it gets no endElement. The 200 elements begun
        // are closed by one boolean end and 199 list ends.
        if (i + 1 < levels)
            deep.endElement(WireType::list);
    }
    auto text = decodedArguments(deep);
    EXPECT_EQ(text.find("true"), std::string::npos) << "the innermost value is past the bound";
    EXPECT_NE(text.find("null"), std::string::npos);
}

TEST_F(ScriptValueCodecTest, AListHasNoMoreElementsThanItsBytesFrame)
{
    struct Case {
        const char* description;
        std::vector<uint8_t> bytes;
        std::string decoded;
    };
    // With so few bytes an offset is one byte wide. The last is 0, so the table starts at 0 and
    // all 16 bytes are offsets, each ending an empty element.
    std::vector<uint8_t> zeros(16, 0);
    // Offsets of four bytes, the last one claiming the table starts at 0xFFFFFFF0.
    std::vector<uint8_t> farTable(70000, 0);
    // At 70000 bytes the list is past the 65535 that two-byte offsets reach. Offsets are stored
    // low byte first, so f0 ff ff ff reads as 0xFFFFFFF0.
    farTable[farTable.size() - 4] = 0xf0;
    std::fill(farTable.end() - 3, farTable.end(), 0xff);
    const std::vector<Case> cases = {
        { "an offset past the bytes", { 0xff, 0xff, 0xff, 0xff }, "[]" },
        { "a table claiming billions of elements", farTable, "[]" },
        { "every byte an offset of an empty element", zeros,
            "[null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]" },
    };
    for (auto& testCase : cases) {
        EXPECT_EQ(describe(ScriptValue(codec().decodeArguments(1, WireBytes(testCase.bytes)))), testCase.decoded)
            << testCase.description;
    }
}
