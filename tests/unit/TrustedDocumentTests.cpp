/*
 * Checks which file URIs count as documents of an installer's own folders, and which further loads
 * such a page is refused. The first two tests call the two forms of isTrustedDocumentURI, one with
 * a single directory and one with a list; the last puts rows of requests to one RequestPolicy and
 * compares the wording of each refusal. The tests create none of the paths they name.
 */
#include "platform/web/bridge/RequestPolicy.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <gtest/gtest.h>

using namespace Foyer;

// A path is judged after its dots are resolved: "Installer.ab12C/A/../../etc/passwd" comes out as
// /tmp/etc/passwd and is refused, while leaving the directory and coming back is accepted. The
// host may be absent or localhost, and the scheme must be in lower case. The directory is not
// inside itself, and "Installer.ab12Cx" shows that a shared beginning is not enough.
TEST(TrustedDocument, OnlyFilesInsideTheTrustedDirectory)
{
    const std::string trusted = "/tmp/Installer.ab12C";
    struct Case {
        const char* uri;
        bool isTrusted;
    };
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

// Being inside one of the folders is enough, so a path may climb out of Welcome into Finish. Their
// common parent is not trusted: "Welcome/../payload/index.html" resolves to a place beside both
// and is refused.
TEST(TrustedDocument, OnlyFilesInsideTheExtensionsFolders)
{
    const std::vector<std::string> folders = { "/tmp/Installer.ab12C/Welcome", "/tmp/Installer.ab12C/Finish" };
    struct Case {
        const char* uri;
        bool isTrusted;
    };
    const Case cases[] = {
        { "file://localhost//tmp/Installer.ab12C/Welcome/index.html", true },
        { "file:///tmp/Installer.ab12C/Finish/more/page.html", true },
        { "file:///tmp/Installer.ab12C/Welcome/../Finish/index.html", true },
        { "file:///tmp/Installer.ab12C/payload.html", false },
        { "file:///tmp/Installer.ab12C/Welcome/../payload/index.html", false },
        { "file:///tmp/Installer.ab12C/WelcomeX/index.html", false },
        { "file:///tmp/Installer.ab12C/Welcome", false },
    };
    for (auto& testCase : cases)
        EXPECT_EQ(isTrustedDocumentURI(testCase.uri, folders), testCase.isTrusted) << testCase.uri;
    // With no folders listed, nothing is trusted.
    EXPECT_FALSE(isTrustedDocumentURI("file:///tmp/Installer.ab12C/Welcome/index.html", std::vector<std::string> {}));
}

// No value means that the load is let through. allowsRemoteFrames decides for frames alone: https
// does not help a frame without it, and a script over http is refused even with it. Images,
// fetched data and whole documents may come over plain http.
TEST(TrustedDocument, WhatAnInstallerPageMayLoad)
{
    const std::string page = "file:///tmp/Installer.ab12C/Welcome/index.html";
    // This page lies beside the Welcome folder, not in it, so the policy leaves even its http
    // script alone.
    const std::string saved = "file:///tmp/Installer.ab12C/saved.html";
    struct Case {
        const std::string& document;
        const char* request;
        const char* destination;
        bool allowsRemoteFrames;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        { page, "http://127.0.0.1/f.html", "iframe", false, "Refused the frame http://127.0.0.1/f.html in Welcome" },
        { page, "https://127.0.0.1/f.html", "frame", false, "Refused the frame https://127.0.0.1/f.html in Welcome" },
        { page, "https://127.0.0.1/f.html", "iframe", true, std::nullopt },
        { page, "file:///tmp/Installer.ab12C/Welcome/inner.html", "iframe", false, std::nullopt },
        { page, "http://127.0.0.1/a.js", "script", true,
            "Refused the script http://127.0.0.1/a.js in Welcome: code over plain http" },
        { page, "http://127.0.0.1/a.css", "style", false,
            "Refused the style sheet http://127.0.0.1/a.css in Welcome: code over plain http" },
        { page, "http://127.0.0.1/w.js", "worker", false,
            "Refused the worker http://127.0.0.1/w.js in Welcome: code over plain http" },
        { page, "http://127.0.0.1/x", "", false,
            "Refused the resource http://127.0.0.1/x in Welcome: code over plain http" },
        { page, "https://127.0.0.1/a.js", "script", false, std::nullopt },
        { page, "http://127.0.0.1/p.png", "image", false, std::nullopt },
        { page, "http://127.0.0.1/data", "empty", false, std::nullopt },
        { page, "http://127.0.0.1/next.html", "document", false, std::nullopt },
        { saved, "http://127.0.0.1/a.js", "script", false, std::nullopt },
    };
    RequestPolicy policy { { "/tmp/Installer.ab12C/Welcome" } };
    for (auto& testCase : cases) {
        // The rows share one policy, so the flag has to be set anew for each.
        policy.allowsRemoteFrames = testCase.allowsRemoteFrames;
        EXPECT_EQ(policy.refusal(testCase.document, testCase.request, testCase.destination), testCase.refusal)
            << testCase.request << " as " << testCase.destination;
    }
}
