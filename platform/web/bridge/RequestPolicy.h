#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// What an installer page may load into the process that holds the bridge. WebKit has no site
// isolation here: a frame's document and any code the page pulls in run beside the `installer`
// object, so a page (a trusted document) gets no frame from outside the extensions' folders unless
// its bundle allows remote frames, and no script, style sheet or worker over plain http, which any
// network attacker could rewrite. Other documents are shown elsewhere and are not the concern here.
struct RequestPolicy {
    std::vector<std::string> trustedFolders;
    bool allowsRemoteFrames { false };

    // The line to log for a refused request, none for one that may go. `destination` is the
    // request's Sec-Fetch-Dest, which WebKit sets and pages cannot; empty when there is none.
    std::optional<std::string> refusal(
        const std::string& documentURI, const std::string& requestURI, std::string_view destination) const;
};

}
