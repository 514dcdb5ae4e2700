/*
 * Pins down which URIs isTrustedDocumentURI accepts for a given directory: local file URIs whose
 * path, once its dot segments are resolved, lies below that directory.
 */
#include "platform/web/bridge/TrustedDocument.h"
#include <gtest/gtest.h>

using namespace Foyer;

TEST(TrustedDocument, OnlyFilesInsideTheTrustedDirectory)
{
    const std::string trusted = "/tmp/Installer.ab12C";
    struct Case {
        const char* uri;
        bool isTrusted;
    };
    // The accepted rows vary the slashes, the localhost host, a query and fragment, and dot
    // segments that lead back inside. The refused rows include a sibling that shares the prefix
    // (ab12Cx), the directory itself, escaped slashes, an upper-case scheme and an escaped NUL.
    const Case cases[] = {
        { "file://localhost//tmp/Installer.ab12C/Welcome/index.html", true },
        { "file:////tmp/Installer.ab12C/Welcome/index.html", true },
        { "file:///tmp/Installer.ab12C/Welcome/index.html", true },
        { "file:///tmp/Installer.ab12C/Welcome/page%20two.html?x=1#top", true },
        { "file:///tmp/Installer.ab12C/../Installer.ab12C/A/index.html", true },
        { "file:///tmp/Installer.ab12C/A/../../etc/passwd", false },
        { "file:///tmp/Installer.ab12C%2F..%2F..%2Fetc/passwd", false },
        { "file:///tmp/Installer.ab12Cx/index.html", false },
        { "file:///tmp/Installer.ab12C", false },
        { "file://otherhost/tmp/Installer.ab12C/A/index.html", false },
        { "http://127.0.0.1/tmp/Installer.ab12C/A/index.html", false },
        { "FILE:///tmp/Installer.ab12C/A/index.html", false },
        { "about:blank", false },
        { "", false },
        { "file:///tmp/Installer.ab12C/A%00/index.html", false },
    };
    for (auto& testCase : cases)
        EXPECT_EQ(isTrustedDocumentURI(testCase.uri, trusted), testCase.isTrusted) << testCase.uri;
    EXPECT_FALSE(isTrustedDocumentURI("file:///tmp/x/index.html", ""));
}
