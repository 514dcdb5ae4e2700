/*
 * Feeds readClassDescriptions() with variants written as text and checks the lookups by method
 * index, the text built from the same answer, and the refusal of an answer of another shape.
 */
#include "platform/web/bridge/BridgeMessage.h"
#include "platform/webext/ClassDescriptions.h"
#include <gtest/gtest.h>

using namespace Foyer;

TEST(ClassDescriptions, FlagsByMethodIndexAndTheBootstrapsTextFromTheShellsAnswer)
{
    // The types are spelled out where the text alone leaves them open: an empty array has no
    // element type, and a bare number would be read as int32.
    auto answer = adoptVariant(g_variant_new_parsed(
        "[('Installer\"Extension', [('log', uint32 0, false, false), ('runCommand', 10, true, false)], @a(sub) [], "
        "false),"
        " ('DownloadObject', [('start', 0, false, false), ('pause', 1, false, true), ('cancel', 3, false, true)],"
        "  [('receivedLength', 3, false), ('onData', 6, true)], true)]"));
    auto descriptions = readClassDescriptions(answer.get());
    ASSERT_TRUE(descriptions);
    ASSERT_EQ(descriptions->classes.size(), 2u);
    auto& installer = descriptions->classes[0];
    // The flag belongs to the index, not the position: runCommand comes second but is found under
    // 10. An index without a method, such as 99, gives false.
    EXPECT_TRUE(installer.keepsEventLoopRunning(10));
    EXPECT_FALSE(installer.keepsEventLoopRunning(0));
    EXPECT_FALSE(installer.keepsEventLoopRunning(99));
    auto& download = descriptions->classes[1];
    EXPECT_TRUE(download.silencesNotices(1));
    EXPECT_TRUE(download.silencesNotices(3));
    EXPECT_FALSE(download.silencesNotices(0));
    EXPECT_FALSE(download.silencesNotices(2));
    EXPECT_EQ(descriptions->text,
        "[{\"name\":\"Installer\\\"Extension\",\"callable\":false,\"members\":{\"log\":[0,0],\"runCommand\":[0,10]}},"
        "{\"name\":\"DownloadObject\",\"callable\":true,\"members\":{\"start\":[0,0],\"pause\":[0,1],\"cancel\":[0,3],"
        "\"receivedLength\":[1,3,false],\"onData\":[1,6,true]}}]");

    // The method here has one flag instead of two.
    auto wrong
        = adoptVariant(g_variant_new_parsed("[('DownloadObject', [('start', uint32 0, false)], @a(sub) [], true)]"));
    EXPECT_FALSE(readClassDescriptions(wrong.get()));
}
