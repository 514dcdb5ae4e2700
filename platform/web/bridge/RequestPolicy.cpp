/*
 * Decides whether a document's request may go, and words the log line when it may not. Documents
 * outside the trusted folders are refused nothing; for the rest, frames are judged by their
 * target, other requests by scheme and destination.
 */
#include "platform/web/bridge/RequestPolicy.h"

#include "platform/web/bridge/TrustedDocument.h"
#include <algorithm>
#include <array>

namespace Foyer {

namespace {

    struct CodeDestination {
        std::string_view destination;
        std::string_view kind;
    };
    // Only destinations listed here are refused by name, so "image" passes over http; `kind` is
    // just log wording.
    constexpr std::array codeDestinations { CodeDestination { "script", "script" },
        CodeDestination { "style", "style sheet" }, CodeDestination { "xslt", "style sheet" },
        CodeDestination { "worker", "worker" }, CodeDestination { "sharedworker", "worker" },
        CodeDestination { "serviceworker", "worker" }, CodeDestination { "audioworklet", "script" },
        CodeDestination { "paintworklet", "script" } };

    // The name the shell's log lines give the page: its folder's, the extension's Name.
    std::string extensionName(const std::string& folder)
    {
        // "/a/b/Foo" gives "Foo"; a folder without a slash is returned whole.
        auto slash = folder.find_last_of('/');
        return slash == std::string::npos ? folder : folder.substr(slash + 1);
    }

}

std::optional<std::string> RequestPolicy::refusal(
    const std::string& documentURI, const std::string& requestURI, std::string_view destination) const
{
    const std::string* folder = trustedFolderOf(documentURI, trustedFolders);
    if (!folder)
        return std::nullopt;
    std::string name = extensionName(*folder);
    // Frames are settled here and never reach the scheme check, so an allowed remote frame may use
    // plain http.
    if (destination == "iframe" || destination == "frame") {
        if (allowsRemoteFrames || isTrustedDocumentURI(requestURI, trustedFolders))
            return std::nullopt;
        return "Refused the frame " + requestURI + " in " + name;
    }
    // Nonzero means the prefix differs: "https:" has "s" where "http:" has its colon, so it
    // passes.
    if (requestURI.compare(0, 5, "http:"))
        return std::nullopt;
    auto code = std::find_if(codeDestinations.begin(), codeDestinations.end(),
        [&](const CodeDestination& code) { return code.destination == destination; });
    // WebKit names every request it sends over http; one it does not is not known to be harmless.
    if (code == codeDestinations.end() && !destination.empty())
        return std::nullopt;
    // Only an empty destination gets here without a table entry.
    std::string_view kind = code == codeDestinations.end() ? "resource" : code->kind;
    return "Refused the " + std::string(kind) + " " + requestURI + " in " + name + ": code over plain http";
}

}
