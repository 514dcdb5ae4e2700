/*
 * Reads an installer bundle's property list, locates its resources and translates the shell's
 * text. A process-wide main bundle is created on first use, with an empty path unless
 * setMainBundlePath() came first, and localized() goes through it. An empty path is a valid state:
 * there is no property list, no resource or icon is found, and only the shell's own catalogue is
 * consulted. Translation asks the bundle's catalogue before the shell's.
 */
#include "platform/foundation/Bundle.h"

#include "platform/foundation/SupportFiles.h"
#include "platform/foundation/Translation.h"
#include <filesystem>
#include <libintl.h>
#include <memory>
#include <mutex>

namespace Foyer {

namespace {

    std::unique_ptr<Bundle>& mainBundleStorage()
    {
        static std::unique_ptr<Bundle> bundle;
        return bundle;
    }

    // Both catalogues are named foyer.mo, so one domain serves both by being bound to each
    // directory in turn. gettext keeps every catalogue it has loaded, so switching costs no reread.
    std::string translation(const std::string& localeDirectory, const std::string& key)
    {
        // A language the user chose while the installer runs is not the C library's to look up.
        if (auto chosen = Translation::shared().chosenText(localeDirectory, Bundle::textDomain, key))
            return *chosen;
        // The binding of a domain is global to the process. Binding and lookup must stay under one
        // lock, or another thread could point the domain at the other directory in between.
        static std::mutex lock;
        std::lock_guard guard(lock);
        bindtextdomain(Bundle::textDomain, localeDirectory.c_str());
        bind_textdomain_codeset(Bundle::textDomain, "UTF-8");
        return dgettext(Bundle::textDomain, key.c_str());
    }

}

Bundle& Bundle::mainBundle()
{
    auto& bundle = mainBundleStorage();
    if (!bundle)
        bundle = std::make_unique<Bundle>(std::string());
    return *bundle;
}

// Destroys the bundle stored before, so references obtained earlier from mainBundle() must not be
// used after this.
void Bundle::setMainBundlePath(const std::string& path) { mainBundleStorage() = std::make_unique<Bundle>(path); }

Bundle::Bundle(std::string path)
    : Bundle(std::move(path), supportDirectory() + "/locale")
{
}

Bundle::Bundle(std::string path, std::string shellLocaleDirectory)
    : m_path(std::move(path))
    , m_shellLocaleDirectory(std::move(shellLocaleDirectory))
{
    if (m_path.empty())
        return;
    if (auto dictionary = readPropertyListDictionary(m_path + "/Contents/Info.plist"))
        m_infoDictionary = std::move(*dictionary);
}

std::optional<std::string> Bundle::infoString(const std::string& key) const
{
    const PropertyValue* value = find(m_infoDictionary, key);
    if (!value || !value->string())
        return std::nullopt;
    return *value->string();
}

bool Bundle::infoFlag(const std::string& key) const
{
    const PropertyValue* value = find(m_infoDictionary, key);
    auto* flag = value ? std::get_if<bool>(&value->storage()) : nullptr;
    return flag && *flag;
}

std::string Bundle::resourcePath() const { return m_path + "/Contents/Resources"; }

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const
{
    if (m_path.empty() || name.empty())
        return std::nullopt;
    std::string path = resourcePath() + "/" + name;
    if (!type.empty())
        path += "." + type;
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined counts as missing.
    if (!std::filesystem::exists(path, error))
        return std::nullopt;
    return path;
}

std::optional<std::string> Bundle::iconPath() const
{
    auto name = infoString("CFBundleIconFile");
    if (m_path.empty() || !name || name->empty())
        return std::nullopt;
    std::filesystem::path relative(*name);
    if (relative.is_absolute())
        return std::nullopt;
    // Compares whole path components, so "../icon" is refused while "a..b" is accepted.
    for (auto& component : relative) {
        if (component == "..")
            return std::nullopt;
    }
    std::string named = resourcePath() + "/" + *name;
    // "App" is tried as App, App.png and App.svg in that order. A directory called App is passed
    // over, as only regular files count.
    for (const char* extension : { "", ".png", ".svg" }) {
        std::error_code error;
        if (std::filesystem::is_regular_file(named + extension, error))
            return named + extension;
    }
    return named;
}

std::string Bundle::localizedString(const std::string& key) const
{
    // An empty message id would give the catalogue's header.
    if (key.empty())
        return key;
    if (!m_path.empty()) {
        std::string translated = translation(resourcePath() + "/locale", key);
        // dgettext() returns the key itself when it finds nothing, so an unchanged text means no
        // translation here. A bundle entry identical to its key therefore also falls through to
        // the shell's catalogue.
        if (translated != key)
            return translated;
    }
    return translation(m_shellLocaleDirectory, key);
}

std::vector<std::string> Bundle::localeDirectories() const
{
    if (m_path.empty())
        return { m_shellLocaleDirectory };
    return { resourcePath() + "/locale", m_shellLocaleDirectory };
}

std::string localized(const std::string& text) { return Bundle::mainBundle().localizedString(text); }

}
