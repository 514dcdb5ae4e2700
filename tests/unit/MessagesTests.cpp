// Each message's writer and reader against GLib: what a type writes is, byte for byte, what
// g_variant_new makes of its type string, and what it reads off the socket is what was written.

#include "platform/web/bridge/Messages.h"
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

using namespace Foyer;

namespace {

std::vector<uint8_t> bytesOf(GVariant* value)
{
    auto bytes = wireBytesOf(value);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <typename Message> std::vector<uint8_t> written(const Message& message)
{
    if constexpr (requires(WireWriter writer) { message.write(writer); }) {
        WireWriter writer;
        message.write(writer);
        return writer.bytes();
    } else {
        GVariantPtr value = adoptVariant(message.write());
        return bytesOf(value.get());
    }
}

// A payload as the connection makes it of what it reads: the serialised bytes, no GVariant yet.
MessagePayload offTheSocket(const std::vector<uint8_t>& bytes, std::string_view type)
{
    void* buffer = g_malloc(bytes.size());
    memcpy(buffer, bytes.data(), bytes.size());
    return MessagePayload(buffer, bytes.size(), type);
}

std::string printed(const GVariantPtr& value)
{
    if (!value)
        return "none";
    GCharPtr text(g_variant_print(value.get(), TRUE));
    return text.get();
}

GVariantPtr parsed(const char* text) { return adoptVariant(g_variant_new_parsed(text, nullptr)); }

// A builder holding the elements of `array` (in GLib's text form), for g_variant_new's arrays.
void fill(GVariantBuilder& builder, const char* array)
{
    GVariantPtr value = parsed(array);
    g_variant_builder_init(&builder, g_variant_get_type(value.get()));
    GVariantIter elements;
    g_variant_iter_init(&elements, value.get());
    while (GVariantPtr element { g_variant_iter_next_value(&elements) })
        g_variant_builder_add_value(&builder, element.get());
}

// A byte string's builder, without the zero that GLib's text form b'...' ends one with.
void fillBytes(GVariantBuilder& builder, std::string_view text)
{
    g_variant_builder_init(&builder, G_VARIANT_TYPE_BYTESTRING);
    for (char byte : text)
        g_variant_builder_add(&builder, "y", static_cast<guchar>(byte));
}

template <typename Message, typename Fields>
void expectRoundTrip(
    const char* name, const Message& message, GVariant* byGLib, Fields fields, std::string_view type = Message::type)
{
    SCOPED_TRACE(name);
    GVariantPtr expected = adoptVariant(byGLib);
    EXPECT_EQ(g_variant_get_type_string(expected.get()), type);
    auto bytes = written(message);
    EXPECT_EQ(bytes, bytesOf(expected.get()));
    auto payload = offTheSocket(bytes, type);
    auto read = Message::read(payload);
    ASSERT_TRUE(read);
    EXPECT_EQ(fields(*read), fields(message));
    EXPECT_FALSE(Message::read(MessagePayload(adoptVariant(g_variant_new_string("another type")))));
}

auto pageAndText = [](auto& message) { return std::tuple(message.page, std::string(message.text)); };
auto pageOnly = [](auto& message) { return message.page; };
auto pageObjectIndex = [](auto& message) { return std::tuple(message.page, message.object, message.index); };

}

TEST(Messages, EachKindIsWrittenAsGLibWritesItAndReadsBack)
{
    using namespace Messages;
    GVariantBuilder list;

    expectRoundTrip("hello", Hello { "0123abcd" }, g_variant_new(Hello::type.data(), "0123abcd"),
        [](auto& message) { return std::string(message.token); });

    fill(list,
        "[('Installer', [('quit', uint32 0, false, false), ('run', 1, true, true)], [('name', uint32 2, "
        "true)], false, @as []), ('Download', @a(subb) [], @a(sub) [], true, ['function _onStart(obj) {}', "
        "'function _onData(obj, length) {}'])]");
    HelloReply classes { {
        { "Installer", { { "quit", 0, false, false }, { "run", 1, true, true } }, { { "name", 2, true } }, false, {} },
        { "Download", {}, {}, true, { "function _onStart(obj) {}", "function _onData(obj, length) {}" } },
    } };
    expectRoundTrip("hello reply", classes, g_variant_new(HelloReply::type.data(), &list), [](auto& message) {
        std::vector<std::tuple<std::string, std::vector<std::tuple<std::string, uint32_t, bool, bool>>,
            std::vector<std::tuple<std::string, uint32_t, bool>>, bool, std::vector<std::string>>>
            described;
        for (auto& description : message.classes) {
            auto& [name, methods, fields, answersDefaultMethod, relayScripts] = described.emplace_back();
            name = description.name;
            answersDefaultMethod = description.answersDefaultMethod;
            relayScripts.assign(description.relayScripts.begin(), description.relayScripts.end());
            for (auto& method : description.methods)
                methods.emplace_back(method.name, method.index, method.keepsEventLoopRunning, method.silencesNotices);
            for (auto& field : description.fields)
                fields.emplace_back(field.name, field.index, field.isSettable);
        }
        return described;
    });

    expectRoundTrip("page document", PageDocument { 3, "file:///A/index.html", true },
        g_variant_new(PageDocument::type.data(), uint64_t(3), "file:///A/index.html", TRUE),
        [](auto& message) { return std::tuple(message.page, std::string(message.uri), message.wantsGlobal); });
    auto globalAndFrame = [](auto& message) {
        return std::tuple(printed(message.global), std::string(message.frameName), message.firstHandle);
    };
    expectRoundTrip("page document reply", PageDocumentReply { parsed("(uint64 5, uint32 1)"), "Welcome", 40 },
        g_variant_new(
            PageDocumentReply::type.data(), g_variant_new_parsed("(uint64 5, uint32 1)"), "Welcome", uint64_t(40)),
        globalAndFrame);
    expectRoundTrip("page document reply without the global", PageDocumentReply { parsed("()"), "", 1 },
        g_variant_new(PageDocumentReply::type.data(), g_variant_new_parsed("()"), "", uint64_t(1)), globalAndFrame);

    auto arguments = bytesOf(parsed("[<b'PATH'>, <1.5>, <(uint64 9, true)>]").get());
    auto invokeFields = [](auto& message) {
        return std::tuple(message.page, message.object, message.method,
            std::vector<uint8_t>(message.arguments.begin(), message.arguments.end()));
    };
    fill(list, "[<b'PATH'>, <1.5>, <(uint64 9, true)>]");
    expectRoundTrip("invoke", Invoke { 7, 42, 3, arguments },
        g_variant_new(Invoke::type.data(), uint64_t(7), uint64_t(42), 3u, &list), invokeFields);
    expectRoundTrip("invoke without arguments", Invoke { 7, 42, 3, {} },
        g_variant_new(Invoke::type.data(), uint64_t(7), uint64_t(42), 3u, nullptr), invokeFields);
    expectRoundTrip("silencing invoke reply", SilencingInvokeReply { parsed("true"), 12 },
        g_variant_new(SilencingInvokeReply::type.data(), g_variant_new_boolean(TRUE), uint64_t(12)),
        [](auto& message) { return std::tuple(printed(message.result), message.generation); });

    fill(list, "[<b'x'>]");
    expectRoundTrip("invoke undefined", InvokeUndefined { 1, 2, "lod", parsed("[<b'x'>]") },
        g_variant_new(InvokeUndefined::type.data(), uint64_t(1), uint64_t(2), "lod", &list), [](auto& message) {
            return std::tuple(message.page, message.object, std::string(message.name), printed(message.arguments));
        });
    fill(list, "[<@x 5>, <()>]");
    expectRoundTrip("invoke default", InvokeDefault { 1, 2, parsed("[<@x 5>, <()>]") },
        g_variant_new(InvokeDefault::type.data(), uint64_t(1), uint64_t(2), &list),
        [](auto& message) { return std::tuple(message.page, message.object, printed(message.arguments)); });
    expectRoundTrip("get field", GetField { 1, 2, 5 },
        g_variant_new(GetField::type.data(), uint64_t(1), uint64_t(2), 5u), pageObjectIndex);
    expectRoundTrip("set field", SetField { 1, 2, 5, parsed("2.5") },
        g_variant_new(SetField::type.data(), uint64_t(1), uint64_t(2), 5u, g_variant_new_double(2.5)),
        [](auto& message) { return std::tuple(message.page, message.object, message.field, printed(message.value)); });

    fill(list, "[(uint64 4, uint32 1), (9, 3)]");
    expectRoundTrip("release objects", ReleaseObjects { { { 4, 1 }, { 9, 3 } } },
        g_variant_new(ReleaseObjects::type.data(), &list), [](auto& message) {
            std::vector<std::pair<uint64_t, uint32_t>> releases;
            for (auto& release : message.releases)
                releases.emplace_back(release.object, release.receipts);
            return releases;
        });
    expectRoundTrip("log", Log { "a line" }, g_variant_new(Log::type.data(), "a line"),
        [](auto& message) { return std::string(message.line); });
    expectRoundTrip("alert", JavaScriptAlert { 1, "hello" },
        g_variant_new(JavaScriptAlert::type.data(), uint64_t(1), "hello"), pageAndText);
    expectRoundTrip("confirm", JavaScriptConfirm { 1, "sure?" },
        g_variant_new(JavaScriptConfirm::type.data(), uint64_t(1), "sure?"), pageAndText);
    expectRoundTrip("confirm reply", JavaScriptConfirmReply { true }, g_variant_new_boolean(TRUE),
        [](auto& message) { return message.value; });
    expectRoundTrip("prompt", JavaScriptPrompt { 1, "name?", "default" },
        g_variant_new(JavaScriptPrompt::type.data(), uint64_t(1), "name?", "default"), [](auto& message) {
            return std::tuple(message.page, std::string(message.text), std::string(message.defaultText));
        });
    auto promptText = [](auto& message) { return message.text ? std::string(*message.text) : std::string("null"); };
    expectRoundTrip(
        "prompt reply", JavaScriptPromptReply { "typed" }, newWireString("typed", 5), promptText, WireType::string);
    expectRoundTrip("cancelled prompt reply", JavaScriptPromptReply {}, g_variant_new_tuple(nullptr, 0), promptText,
        WireType::null);
    expectRoundTrip("page geometry", PageGeometry { 1, true },
        g_variant_new(PageGeometry::type.data(), uint64_t(1), TRUE),
        [](auto& message) { return std::tuple(message.page, message.isSetFrame); });
    expectRoundTrip("window close", WindowClose { 6 }, g_variant_new(WindowClose::type.data(), uint64_t(6)), pageOnly);
    expectRoundTrip("console message", ConsoleMessage { 1, 2, 3, "failed", "file:///A/a.js", 17 },
        g_variant_new(ConsoleMessage::type.data(), uint64_t(1), 2u, 3u, "failed", "file:///A/a.js", 17u),
        [](auto& message) {
            return std::tuple(message.page, message.source, message.level, std::string(message.text),
                std::string(message.sourceURL), message.line);
        });
    expectRoundTrip(
        "document loaded", DocumentLoaded { 6 }, g_variant_new(DocumentLoaded::type.data(), uint64_t(6)), pageOnly);

    expectRoundTrip("dispatch event", DispatchEvent { 2, "pluginShow" },
        g_variant_new(DispatchEvent::type.data(), uint64_t(2), "pluginShow"), pageAndText);
    fill(list, "[<4096.0>, <b'x'>]");
    GVariantBuilder script;
    fillBytes(script, "finished()");
    expectRoundTrip("notify",
        Notify {
            1, parsed("(uint64 5, uint32 1)"), 3, 8, "_onDownloadData", parsed("[<4096.0>, <b'x'>]"), "finished()" },
        g_variant_new(Notify::type.data(), uint64_t(1), g_variant_new_parsed("(uint64 5, uint32 1)"), 3u, uint64_t(8),
            "_onDownloadData", &list, &script),
        [](auto& message) {
            return std::tuple(message.page, printed(message.object), message.callbackField, message.generation,
                std::string(message.relayFunction), printed(message.relayArguments), std::string(message.eventScript));
        });
    expectRoundTrip("notify reply", NotifyReply { false }, g_variant_new_boolean(FALSE),
        [](auto& message) { return message.value; });
    expectRoundTrip("get script property", GetScriptProperty { 1, 4, "length" },
        g_variant_new(GetScriptProperty::type.data(), uint64_t(1), uint64_t(4), "length"),
        [](auto& message) { return std::tuple(message.page, message.object, std::string(message.name)); });
    expectRoundTrip("get script index", GetScriptIndex { 1, 4, 2 },
        g_variant_new(GetScriptIndex::type.data(), uint64_t(1), uint64_t(4), 2u), pageObjectIndex);
    expectRoundTrip("script object to string", ScriptObjectToString { 1, 4 },
        g_variant_new(ScriptObjectToString::type.data(), uint64_t(1), uint64_t(4)),
        [](auto& message) { return std::tuple(message.page, message.object); });
    fillBytes(script, "[object Object]");
    expectRoundTrip("script object to string reply", ScriptObjectToStringReply { "[object Object]" },
        g_variant_new(ScriptObjectToStringReply::type.data(), &script),
        [](auto& message) { return std::string(message.text); });
    expectRoundTrip("await frame", AwaitFrame { 6 }, g_variant_new(AwaitFrame::type.data(), uint64_t(6)), pageOnly);
    const uint64_t handles[] = { 3, 1, 4 };
    fill(list, "[uint64 3, 1, 4]");
    expectRoundTrip("release script objects", ReleaseScriptObjects { handles },
        g_variant_new(ReleaseScriptObjects::type.data(), &list),
        [](auto& message) { return std::vector<uint64_t>(message.objects.begin(), message.objects.end()); });
}

TEST(Messages, AnInvokeCutShortReadsTheMembersItLacksAsZero)
{
    // Malformed framing is read as defaults, not refused: the shell answers such a call with an
    // error, as it would any call of an unknown object.
    const std::vector<uint8_t> bytes = { 7, 0, 0, 0, 0, 0, 0, 0, 42 };
    auto payload = offTheSocket(bytes, Messages::Invoke::type);
    auto call = Messages::Invoke::read(payload);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->page, 7u);
    EXPECT_EQ(call->object, 0u);
    EXPECT_EQ(call->method, 0u);
    EXPECT_TRUE(call->arguments.empty());
}

TEST(Messages, APageCallNamesItsPageFirst)
{
    EXPECT_EQ(Messages::pageOfCall(MessagePayload(adoptVariant(Messages::GetField { 9, 2, 1 }.write()))), 9u);
    EXPECT_EQ(Messages::pageOfCall(MessagePayload(adoptVariant(Messages::Log { "no page" }.write()))), 0u);
}
