/*
 * Feeds hand-written GVariant text to readClassDescriptions and checks the three things that come
 * out of it. These are the per-class flags looked up by method index, the JSON text for the
 * bootstrap, and the list of relay scripts. The last checks show that an answer of another shape
 * yields no descriptions at all.
 */
#include "platform/web/bridge/BridgeMessage.h"
#include "platform/webext/ClassDescriptions.h"
#include <gtest/gtest.h>

using namespace Foyer;

namespace {

// The text is GVariant's own notation, and GLib aborts the test program when it cannot parse it.
MessagePayload parsed(const char* text) { return MessagePayload(adoptVariant(g_variant_new_parsed(text))); }

}

TEST(ClassDescriptions, FlagsByMethodIndexTheBootstrapsTextAndTheRelaysFromTheShellsAnswer)
{
    // Each class is a name, methods as (name, index, keeps the event loop running, silences
    // notices), further members as (name, index, flag), whether it is callable, and its relays.
    // One `uint32` types the indexes of the whole array, while an empty array needs its type
    // spelled out with `@`.
    auto descriptions = readClassDescriptions(parsed(
        "[('Installer\"Extension', [('log', uint32 0, false, false), ('runCommand', 10, true, false)], @a(sub) [], "
        "false, @as []),"
        " ('DownloadObject', [('start', 0, false, false), ('pause', 1, false, true), ('cancel', 3, false, true)],"
        "  [('receivedLength', 3, false), ('onData', 6, true)], true,"
        "  ['function _onDownloadStart(obj) {obj.onStart(obj);};',"
        "   'function _onDownloadData(obj, length) {obj.onData(obj, length);};']),"
        " ('CommandObject', @a(subb) [], @a(sub) [], true,"
        "  ['function _onCommandComplete(obj, status) {obj.onComplete(obj, status);};'])]"));
    ASSERT_TRUE(descriptions);
    ASSERT_EQ(descriptions->classes.size(), 3u);
    auto& installer = descriptions->classes[0];
    // Flags are found by the method's index, not its place in the list: runCommand stands second
    // but answers to 10. An index no method has, such as 99, answers false.
    EXPECT_TRUE(installer.keepsEventLoopRunning(10));
    EXPECT_FALSE(installer.keepsEventLoopRunning(0));
    EXPECT_FALSE(installer.keepsEventLoopRunning(99));
    auto& download = descriptions->classes[1];
    EXPECT_TRUE(download.silencesNotices(1));
    // cancel has index 3 and pause 1, so the gap at 2 must answer false.
    EXPECT_TRUE(download.silencesNotices(3));
    EXPECT_FALSE(download.silencesNotices(0));
    EXPECT_FALSE(download.silencesNotices(2));
    // Methods become [0,index] and the other members [1,index,flag]. The two method flags stay out
    // of this text, and the quote in the first name must arrive escaped.
    EXPECT_EQ(descriptions->text,
        "[{\"name\":\"Installer\\\"Extension\",\"callable\":false,\"members\":{\"log\":[0,0],\"runCommand\":[0,10]}},"
        "{\"name\":\"DownloadObject\",\"callable\":true,\"members\":{\"start\":[0,0],\"pause\":[0,1],\"cancel\":[0,3],"
        "\"receivedLength\":[1,3,false],\"onData\":[1,6,true]}},"
        "{\"name\":\"CommandObject\",\"callable\":true,\"members\":{}}]");
    // Every class's relays, in the order of the classes.
    EXPECT_EQ(descriptions->relayScripts,
        (std::vector<std::string> { "function _onDownloadStart(obj) {obj.onStart(obj);};",
            "function _onDownloadData(obj, length) {obj.onData(obj, length);};",
            "function _onCommandComplete(obj, status) {obj.onComplete(obj, status);};" }));

    // The method here has three fields instead of four, and the relays are absent as well.
    EXPECT_FALSE(readClassDescriptions(parsed("[('DownloadObject', [('start', uint32 0, false)], @a(sub) [], true)]")));
    // The answer without relays, as a shell that knew of none would give it.
    EXPECT_FALSE(readClassDescriptions(parsed("[('DownloadObject', @a(subb) [], @a(sub) [], true)]")));
}
