/*
 * Decides from text alone whether a file URL names something inside given folders. The URL is
 * first reduced to a plain absolute path, and that path is then compared with each folder as a
 * prefix ending in a slash. The single-folder check does both steps itself; the list check rests
 * on the folder lookup, which normalises the URL once and stops at the first match. A URL that
 * gives no path lies in no folder.
 */
#include "platform/web/bridge/TrustedDocument.h"

#include "platform/foundation/GLibPointers.h"
#include <algorithm>
#include <glib.h>
#include <optional>

namespace Foyer {

// The normalised path of a file URL; none for anything else.
static std::optional<std::string> documentPath(const std::string& uri)
{
    if (uri.compare(0, 7, "file://"))
        return std::nullopt;
    std::string rest = uri.substr(7);
    // Only this host name, or none, is accepted. Another host leaves text that does not start with
    // a slash, as "localhostile/x" leaves "ile/x", and the next check turns it away.
    if (!rest.compare(0, 9, "localhost"))
        rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/')
        return std::nullopt;
    // Cut before unescaping: an escaped "%3F" or "%23" belongs to the file's name and must not end
    // the path.
    auto end = rest.find_first_of("?#");
    if (end != std::string::npos)
        rest.erase(end);
    // Unescaped before the segments are resolved, so that "%2e%2e" counts as "..": "/a/b/%2e%2e/c"
    // becomes "/a/c". A malformed escape gives null, and so no path.
    GCharPtr unescaped(g_uri_unescape_string(rest.c_str(), nullptr));
    if (!unescaped)
        return std::nullopt;
    std::string path = unescaped.get();
    if (path.find('\0') != std::string::npos)
        return std::nullopt;

    // Resolve "." and ".." and repeated slashes by hand: a leading "//" must not survive.
    std::vector<std::string> segments;
    size_t position = 0;
    // Runs once more when the position equals the size, which yields an empty last segment that is
    // dropped: "/a/b/" and "/a/b" both give "/a/b".
    while (position <= path.size()) {
        auto next = path.find('/', position);
        if (next == std::string::npos)
            next = path.size();
        std::string segment = path.substr(position, next - position);
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the path cannot climb
            // above "/".
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".")
            segments.push_back(segment);
        position = next + 1;
    }
    std::string normalised;
    for (auto& segment : segments)
        normalised += "/" + segment;
    // The root itself comes out as an empty string, still a path and not none.
    return normalised;
}

// Expects a path already normalised by documentPath; of the folder only trailing slashes are
// evened out. The folder itself is not inside itself, since its path lacks the closing slash.
static bool isInside(const std::string& path, const std::string& folder)
{
    // An empty folder would become the prefix "/" and match every path that has a segment.
    if (folder.empty())
        return false;
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    // The slash makes the match end at a segment's border: "/tmp/ext" holds "/tmp/ext/a" but not
    // "/tmp/extra/a".
    prefix += '/';
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool isTrustedDocumentURI(const std::string& uri, const std::string& trustedDirectory)
{
    auto path = documentPath(uri);
    return path && isInside(*path, trustedDirectory);
}

// The result points into the caller's vector, so it lasts only as long as that vector is neither
// changed nor destroyed. Where folders nest, the first in the list wins, not the deepest.
const std::string* trustedFolderOf(const std::string& uri, const std::vector<std::string>& trustedFolders)
{
    // Read once, however many folders there are: every request a page makes asks.
    auto path = documentPath(uri);
    if (!path)
        return nullptr;
    auto folder = std::find_if(trustedFolders.begin(), trustedFolders.end(),
        [&](const std::string& folder) { return isInside(*path, folder); });
    return folder == trustedFolders.end() ? nullptr : &*folder;
}

bool isTrustedDocumentURI(const std::string& uri, const std::vector<std::string>& trustedFolders)
{
    return trustedFolderOf(uri, trustedFolders);
}

}
