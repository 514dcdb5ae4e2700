#pragma once

#include <string>
#include <vector>

namespace Foyer {

// Whether a document's URL is a file URL whose path, normalised, lies inside the trusted
// directory. The page URLs have two slashes after the host ("file://localhost//tmp/..."), which
// WebKit writes back as "file:////tmp/..."; both, and percent escapes, are read as paths.
bool isTrustedDocumentURI(const std::string& uri, const std::string& trustedDirectory);
// Inside any of the folders: the unpacked extensions, not the temporary directory around them,
// where pages write what they download.
bool isTrustedDocumentURI(const std::string& uri, const std::vector<std::string>& trustedFolders);
// The folder of those the document lies in; none when it lies in none.
const std::string* trustedFolderOf(const std::string& uri, const std::vector<std::string>& trustedFolders);

}
