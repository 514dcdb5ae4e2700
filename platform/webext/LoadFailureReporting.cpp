#include "platform/webext/LoadFailureReporting.h"
#include "platform/webext/Extension.h"
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Foyer {
namespace {

    // What the engine failed to load, by URL, in each page's current document: it tells of some
    // more than once (a preloaded image, say), and the log says each once.
    std::unordered_map<uint64_t, std::unordered_set<std::string>>& reportedLoadFailures()
    {
        static std::unordered_map<uint64_t, std::unordered_set<std::string>> failures;
        return failures;
    }

    // The engine says only the URL, so the kind is the one its name gives.
    std::string_view loadKind(std::string_view url)
    {
        url = url.substr(0, url.find_first_of("?#"));
        auto dot = url.rfind('.');
        if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos)
            return "file";
        std::string extension(url.substr(dot + 1));
        for (auto& character : extension)
            character = g_ascii_tolower(character);
        static constexpr std::pair<std::string_view, std::string_view> kinds[] = { { "js", "script" },
            { "mjs", "script" }, { "cjs", "script" }, { "css", "style sheet" }, { "woff2", "font" }, { "woff", "font" },
            { "ttf", "font" }, { "otf", "font" }, { "eot", "font" }, { "png", "image" }, { "jpg", "image" },
            { "jpeg", "image" }, { "gif", "image" }, { "webp", "image" }, { "avif", "image" }, { "svg", "image" },
            { "ico", "image" }, { "bmp", "image" }, { "html", "page" }, { "htm", "page" } };
        for (auto& [name, kind] : kinds) {
            if (name == extension)
                return kind;
        }
        return "file";
    }

    std::string folded(const std::string& name) { return GCharPtr(g_utf8_casefold(name.c_str(), -1)).get(); }

    // Pages written where file names ignore case often name `App.js` for `app.js`, and imports
    // written for a bundler leave out `.js`: the file that is there says which went wrong.
    std::string missingFileHint(const std::filesystem::path& path)
    {
        std::error_code error;
        std::filesystem::path found = path.root_path();
        std::filesystem::path differing;
        for (auto& component : path.relative_path()) {
            auto exact = found / component;
            if (std::filesystem::exists(exact, error)) {
                found = exact;
                if (!differing.empty())
                    differing /= component;
                continue;
            }
            std::filesystem::path match;
            for (std::filesystem::directory_iterator entry(found, error), end; !error && entry != end;
                 entry.increment(error)) {
                if (folded(entry->path().filename().string()) == folded(component.string()))
                    match = entry->path();
            }
            if (match.empty()) {
                differing.clear();
                break;
            }
            found = match;
            differing /= match.filename();
        }
        if (!differing.empty())
            return "there is " + differing.string() + ": file names differ in case";
        for (const char* extension : { ".js", ".mjs" }) {
            if (!path.has_extension() && std::filesystem::exists(path.string() + extension, error))
                return "there is " + path.filename().string() + extension + ": an import names its file in full";
        }
        return {};
    }

}

void reportLoadFailure(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer)
{
    const char* url = webkit_console_message_get_source_id(message);
    if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_NETWORK
        || webkit_console_message_get_level(message) != WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR || !url || !*url
        || !extension().isConnected())
        return;
    uint64_t pageId = webkit_web_page_get_id(page);
    if (!reportedLoadFailures()[pageId].insert(url).second)
        return;
    // "Failed to load resource: REASON"; a file's reason repeats its path before the system's.
    std::string reason = webkit_console_message_get_text(message);
    if (constexpr std::string_view prefix = "Failed to load resource: "; reason.starts_with(prefix))
        reason.erase(0, prefix.size());
    if (reason.starts_with("Error opening file ") && reason.rfind(": ") != std::string::npos)
        reason.erase(0, reason.rfind(": ") + 2);
    if (GCharPtr filename { g_filename_from_uri(url, nullptr, nullptr) }) {
        auto hint = missingFileHint(std::filesystem::path(filename.get()).lexically_normal());
        if (!hint.empty())
            reason += (reason.empty() ? "" : "; ") + hint;
    }
    GCharPtr validURL(g_utf8_make_valid(url, -1));
    std::string text = "could not load the " + std::string(loadKind(validURL.get())) + " " + validURL.get();
    if (!reason.empty())
        text += " (" + reason + ")";
    constexpr uint32_t networkSource = 1, errorLevel = 3;
    extension().sendConsoleMessage({ pageId, networkSource, errorLevel, text, "", 0 });
}

void forgetLoadFailures(uint64_t pageId) { reportedLoadFailures().erase(pageId); }

}
