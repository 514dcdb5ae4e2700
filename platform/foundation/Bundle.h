#pragma once

#include "platform/foundation/PropertyList.h"
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// An installer bundle: <B>/Contents/Info.plist, <B>/Contents/Resources/...
class Bundle {
public:
    // The bundle the shell runs; set once at start.
    static Bundle& mainBundle();
    static void setMainBundlePath(const std::string& path);

    explicit Bundle(std::string path);
    // With the shell's own translations taken from `shellLocaleDirectory` instead of those
    // beside the executable (tests).
    Bundle(std::string path, std::string shellLocaleDirectory);

    const std::string& bundlePath() const { return m_path; }
    // Empty when Info.plist is missing or not a dictionary.
    const PropertyDictionary& infoDictionary() const { return m_infoDictionary; }
    std::optional<std::string> infoString(const std::string& key) const;
    // A boolean key of Info.plist: false when it is missing or not a boolean.
    bool infoFlag(const std::string& key) const;
    std::string resourcePath() const;
    // <resources>/<name>.<type> when it exists.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;
    // The window's icon: the resource that "CFBundleIconFile" names, with or without its ".png" or
    // ".svg". None when the key is absent or names something outside the resources; the path
    // named when no such file exists, so that loading it says why.
    std::optional<std::string> iconPath() const;

    // Translation of the shell's own English text through the bundle's locale directory, then the
    // shell's own translations; the text itself when there is none.
    std::string localizedString(const std::string& key) const;
    // Where localizedString looks, in its order, for catalogues of the shell's text domain.
    std::vector<std::string> localeDirectories() const;
    static constexpr const char* textDomain = "foyer";

private:
    std::string m_path;
    std::string m_shellLocaleDirectory;
    PropertyDictionary m_infoDictionary;
};

// Shorthand for Bundle::mainBundle().localizedString(text).
std::string localized(const std::string& text);

}
