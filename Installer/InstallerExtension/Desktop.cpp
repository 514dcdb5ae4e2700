#include "Installer/DesktopEntry.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageArray.h"
#include "Installer/ReceiptRecorder.h"
#include "Installer/ReceiptStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Log.h"
#include "platform/web/ScriptObject.h"
#include <algorithm>
#include <filesystem>
#include <glib.h>
#include <string_view>

namespace Foyer {

namespace {

    // Icons are small; a larger file is surely not the one meant.
    constexpr uintmax_t largestIcon = 16 * 1024 * 1024;

    // The entry object a page gave, read key by key. Nothing it holds is more than a value: keys
    // are read by name, never listed.
    class PageEntry {
    public:
        explicit PageEntry(std::shared_ptr<ScriptObject> object)
            : m_object(std::move(object))
        {
        }

        bool isGone() const { return m_isGone; }

        bool has(const char* key) { return !value(key).isNull(); }
        bool flag(const char* key) { return value(key).toBoolean(); }
        std::optional<bool> optionalFlag(const char* key)
        {
            auto found = value(key);
            return found.isNull() ? std::nullopt : std::optional<bool>(found.toBoolean());
        }
        std::optional<std::string> text(const char* key)
        {
            auto found = value(key);
            if (found.isNull())
                return std::nullopt;
            return found.isString() ? *found.string() : found.toDisplayString();
        }
        // An array of strings, or a string alone as one element; none for null.
        std::optional<std::vector<std::string>> strings(const char* key)
        {
            auto found = value(key);
            if (found.isNull())
                return std::nullopt;
            if (found.isString())
                return std::vector<std::string> { *found.string() };
            std::string failure;
            auto elements = stringsOfPageArray(found, failure);
            if (!elements)
                m_isGone = true;
            return elements.value_or(std::vector<std::string> {});
        }
        // Categories and MIME types never hold a ";": in a string or an element, it separates two.
        std::vector<std::string> list(const char* key)
        {
            std::vector<std::string> elements;
            for (auto& text : strings(key).value_or(std::vector<std::string> {})) {
                std::string_view rest = text;
                while (!rest.empty()) {
                    auto end = std::min(rest.find(';'), rest.size());
                    if (end)
                        elements.emplace_back(rest.substr(0, end));
                    rest.remove_prefix(std::min(end + 1, rest.size()));
                }
            }
            return elements;
        }

    private:
        ScriptValue value(const char* key)
        {
            auto found = m_object->valueForKey(key);
            if (!found)
                m_isGone = true;
            return found.value_or(ScriptValue());
        }

        std::shared_ptr<ScriptObject> m_object;
        bool m_isGone { false };
    };

    struct EntryRequest {
        std::string id;
        DesktopEntryFields fields;
        std::optional<std::string> iconPath;
    };

    // The entry a page asked for, or none with what was wrong with it.
    std::optional<EntryRequest> requestOf(PageEntry& page, const Bundle& bundle, std::string& failure)
    {
        EntryRequest request;
        bool isUninstall = page.flag("Uninstall");
        auto bundleIdentifier = bundle.infoString("CFBundleIdentifier");
        auto id = page.text("Id");
        if (!id && !bundleIdentifier) {
            failure = "the bundle has no CFBundleIdentifier";
            return std::nullopt;
        }
        request.id = id ? *id : *bundleIdentifier + (isUninstall ? ".Uninstall" : "");
        if (!isValidDesktopFileId(request.id)) {
            failure = "the Id " + request.id + " is not a valid desktop file id";
            return std::nullopt;
        }

        // Each key read once: a page's getter may answer differently the second time.
        auto& fields = request.fields;
        request.iconPath = page.text("Icon");
        auto name = page.text("Name");
        if (isUninstall) {
            // The shell's own command: a page's Exec would uninstall nothing.
            if (page.has("Exec")) {
                failure = "an uninstall entry takes no Exec";
                return std::nullopt;
            }
            auto bundleName = bundle.infoString("CFBundleName");
            if (!bundleIdentifier || (!name && !bundleName)) {
                failure = bundleIdentifier ? "the bundle has no CFBundleName" : "the bundle has no CFBundleIdentifier";
                return std::nullopt;
            }
            fields.name = name ? *name : "Uninstall " + *bundleName;
            fields.exec = ReceiptStore::uninstallCommandLine(*bundleIdentifier);
        } else {
            auto exec = page.strings("Exec");
            if (const char* missing = !name ? "Name" : !exec ? "Exec" : !request.iconPath ? "Icon" : nullptr) {
                failure = std::string("the entry has no ") + missing;
                return std::nullopt;
            }
            fields.name = std::move(*name);
            fields.exec = std::move(*exec);
        }
        fields.comment = page.text("Comment").value_or("");
        fields.categories = page.list("Categories");
        fields.mimeTypes = page.list("MimeType");
        fields.terminal = page.optionalFlag("Terminal");
        fields.startupWMClass = page.text("StartupWMClass").value_or("");
        if (auto fault = desktopEntryFault(fields)) {
            failure = *fault;
            return std::nullopt;
        }
        return request;
    }

    // The icon file's bytes, when it is an image the theme can hold.
    std::optional<std::vector<uint8_t>> iconBytes(const std::string& path, std::string& failure)
    {
        std::error_code error;
        auto size = std::filesystem::file_size(path, error);
        gchar* contents = nullptr;
        gsize length = 0;
        GError* readError = nullptr;
        if (!error && size <= largestIcon && !g_file_get_contents(path.c_str(), &contents, &length, &readError))
            error = std::make_error_code(std::errc::io_error);
        GCharPtr ownedContents(contents);
        GErrorPtr ownedError(readError);
        if (error) {
            failure = "the icon " + path + " cannot be read: " + error.message();
            return std::nullopt;
        }
        std::vector<uint8_t> bytes(contents, contents + length);
        if (size > largestIcon || !iconImageOf(bytes)) {
            failure = "the icon " + path + " is no PNG or SVG image";
            return std::nullopt;
        }
        return bytes;
    }

    std::optional<InstalledDesktopEntry> addEntry(const ScriptValue& entry, std::string& failure)
    {
        auto object = entry.scriptObject();
        if (!object) {
            failure = "the entry is no object";
            return std::nullopt;
        }
        PageEntry page(std::move(object));
        auto request = requestOf(page, Bundle::mainBundle(), failure);
        if (page.isGone()) {
            failure = "the page is gone";
            return std::nullopt;
        }
        if (!request)
            return std::nullopt;

        DesktopEntryWriter writer(DesktopDirectories::forThisUser());
        std::optional<std::vector<uint8_t>> icon;
        if (request->iconPath) {
            icon = iconBytes(*request->iconPath, failure);
            if (!icon)
                return std::nullopt;
        } else if (auto bundleIdentifier = Bundle::mainBundle().infoString("CFBundleIdentifier");
                   bundleIdentifier && writer.hasIcon(*bundleIdentifier)) {
            // An uninstall entry without an icon of its own shows the application's.
            request->fields.icon = *bundleIdentifier;
        }
        // Looked at before writing: the receipt keeps what replaced something on uninstalling.
        auto& receipt = ReceiptRecorder::shared();
        bool replacesEntry
            = receipt.replacesSomething(writer.directories().applications + "/" + request->id + ".desktop");
        bool hadIcon = writer.hasIcon(request->id);
        auto installed = writer.write(request->id, std::move(request->fields),
            icon ? std::optional<std::span<const uint8_t>>(*icon) : std::nullopt, failure);
        if (!installed)
            return installed;
        refreshDesktopCaches(writer.directories());
        for (auto& iconPath : installed->iconPaths)
            receipt.record(iconPath, ItemKind::Icon, hadIcon && receipt.replacesSomething(iconPath));
        receipt.record(installed->entryPath, ItemKind::DesktopEntry, replacesEntry);
        return installed;
    }

}

ScriptValue InstallerExtension::addDesktopEntry(const ScriptValue& entry)
{
    std::string failure;
    auto installed = addEntry(entry, failure);
    if (!installed) {
        systemLog("addDesktopEntry: " + failure);
        return ScriptValue(nullptr);
    }
    return ScriptValue(installed->entryPath);
}

}
