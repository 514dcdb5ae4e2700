#include "platform/webext/JavaScriptCoreOwnership.h"
#include <gtest/gtest.h>
#include <string>

using namespace Foyer;

namespace {

class ScriptContextTest : public testing::Test {
protected:
    ScriptContextTest()
        : m_context(JSGlobalContextCreate(nullptr))
    {
        // The holder keeps the one reference.
        JSGlobalContextRelease(m_context.get());
    }

    JSGlobalContextRef context() const { return m_context.get(); }

    JSValueRef evaluate(const char* script)
    {
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(context(), makeJSString(script).get(), nullptr, nullptr, 1, &exception);
        EXPECT_EQ(exception, nullptr) << script;
        return value;
    }

private:
    GlobalContext m_context;
};

}

// Strings cross the bridge as UTF-8 bytes; what a page's string holds must come out as the same
// characters, and the shell's bytes, whatever they are, must give a string.
TEST_F(ScriptContextTest, PageStringsBecomeUTF8WithNulsAndUnpairedSurrogatesKept)
{
    struct Case {
        const char* script;
        std::string expected;
    } cases[] = {
        { "''", "" },
        { "'plain ascii'", "plain ascii" },
        { "'a\\u0000b'", std::string("a\0b", 3) },
        { "'caf\\u00e9'", "caf\xC3\xA9" },
        { "'\\u20ac'", "\xE2\x82\xAC" },
        { "'\\ud83d\\ude00'", "\xF0\x9F\x98\x80" },
        // Unpaired surrogates cannot be UTF-8; each stands as U+FFFD and the rest is kept.
        { "'a\\ud800c'",
            "a\xEF\xBF\xBD"
            "c" },
        { "'\\udc00\\ud800'", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "'x\\ud800'", "x\xEF\xBF\xBD" },
        { "42", "42" },
        { "null", "null" },
    };
    for (auto& [script, expected] : cases)
        EXPECT_EQ(utf8(context(), evaluate(script)), expected) << script;
}

TEST_F(ScriptContextTest, ShellBytesBecomeStringsWithInvalidSequencesReplaced)
{
    struct Case {
        std::string bytes;
        const char* check; // a comparison with `s`, the string made
    } cases[] = {
        { "", "s === ''" },
        { "ascii", "s === 'ascii'" },
        { std::string("a\0b", 3), "s === 'a\\u0000b'" },
        { "caf\xC3\xA9", "s === 'caf\\u00e9'" },
        { "\xF0\x9F\x98\x80", "s === '\\ud83d\\ude00'" },
        { "a\xFF"
          "b",
            "s === 'a\\ufffdb'" },
        { "\xC3", "s === '\\ufffd'" },
        { "\xED\xA0\x80", "s.length === 3 && s[0] === '\\ufffd'" },
    };
    for (auto& [bytes, check] : cases) {
        JSObjectSetProperty(context(), JSContextGetGlobalObject(context()), makeJSString("s").get(),
            makeStringValue(context(), bytes), 0, nullptr);
        EXPECT_TRUE(JSValueToBoolean(context(), evaluate(check))) << check;
        // What goes back to the shell has the same characters.
        JSValueRef string = evaluate("s");
        EXPECT_TRUE(JSValueIsStrictEqual(context(), makeStringValue(context(), utf8(context(), string)), string))
            << check;
    }
}

TEST_F(ScriptContextTest, TypedArrayBytesAreThoseOfTheViewNotItsBuffer)
{
    EXPECT_EQ(typedArrayBytes(context(), evaluate("new Uint8Array([1, 2, 3, 4, 5, 6]).subarray(2, 4)")),
        std::string_view("\x03\x04", 2));
    EXPECT_EQ(typedArrayBytes(context(), evaluate("new Uint8Array([7, 8])")), std::string_view("\x07\x08", 2));
    EXPECT_TRUE(typedArrayBytes(context(), evaluate("new Uint8Array(0)")).empty());
    EXPECT_TRUE(typedArrayBytes(context(), evaluate("new Int16Array([1, 2])")).empty());
    EXPECT_TRUE(typedArrayBytes(context(), evaluate("[1, 2]")).empty());
}

TEST_F(ScriptContextTest, ProtectedValueOutlivesACollectionAndMovesWithoutDoubleRelease)
{
    ProtectedValue held(context(), evaluate("({ mark: 'kept' })"));
    JSGarbageCollect(context());
    ProtectedValue moved(std::move(held));
    EXPECT_FALSE(held);
    ProtectedValue assigned;
    assigned = std::move(moved);
    JSGarbageCollect(context());
    ASSERT_TRUE(assigned.object());
    EXPECT_EQ(utf8(context(), propertyOf(context(), assigned.object(), "mark")), "kept");
    EXPECT_TRUE(JSValueIsUndefined(context(), propertyOf(context(), assigned.object(), "missing")));
    // A getter that throws reads as undefined rather than leaving an exception behind.
    JSObjectRef thrower = JSValueToObject(context(), evaluate("({ get bad() { throw new Error('no'); } })"), nullptr);
    EXPECT_TRUE(JSValueIsUndefined(context(), propertyOf(context(), thrower, "bad")));
}
