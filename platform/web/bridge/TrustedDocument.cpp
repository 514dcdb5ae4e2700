#include "platform/web/bridge/TrustedDocument.h"

#include "platform/foundation/GLibPointers.h"
#include <glib.h>

namespace Foyer {

bool isTrustedDocumentURI(const std::string& uri, const std::string& trustedDirectory)
{
    if (trustedDirectory.empty() || uri.compare(0, 7, "file://"))
        return false;
    std::string rest = uri.substr(7);
    if (!rest.compare(0, 9, "localhost"))
        rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/')
        return false;
    auto end = rest.find_first_of("?#");
    if (end != std::string::npos)
        rest.erase(end);
    GCharPtr unescaped(g_uri_unescape_string(rest.c_str(), nullptr));
    if (!unescaped)
        return false;
    std::string path = unescaped.get();
    if (path.find('\0') != std::string::npos)
        return false;

    // Resolve "." and ".." and repeated slashes by hand: a leading "//" must not survive.
    std::vector<std::string> segments;
    size_t position = 0;
    while (position <= path.size()) {
        auto next = path.find('/', position);
        if (next == std::string::npos)
            next = path.size();
        std::string segment = path.substr(position, next - position);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".")
            segments.push_back(segment);
        position = next + 1;
    }
    std::string normalised;
    for (auto& segment : segments)
        normalised += "/" + segment;

    std::string prefix = trustedDirectory;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    return normalised.compare(0, prefix.size(), prefix) == 0;
}

bool isTrustedDocumentURI(const std::string& uri, const std::vector<std::string>& trustedFolders)
{
    for (auto& folder : trustedFolders) {
        if (isTrustedDocumentURI(uri, folder))
            return true;
    }
    return false;
}

}
