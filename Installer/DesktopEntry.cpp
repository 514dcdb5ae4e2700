/*
 * Builds the text of a desktop menu entry, puts it and its icon into the data directory's folders,
 * and removes both again. `write()` checks the id, recognises the icon by its bytes, writes it,
 * clears the other icons of that name, and writes the entry last. It neither runs
 * `desktopEntryFault()` on the fields nor refreshes the desktop's caches: both are the caller's to
 * do. `removeDesktopEntry()` works back from the entry's path to the icon folder and does refresh
 * the caches.
 */
#include "Installer/DesktopEntry.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Task.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <glib.h>
#include <unistd.h>

namespace Foyer {

namespace {

    // One of these anywhere in an argument puts the whole argument in quotes. A percent sign is
    // not among them: it is doubled instead, quoted or not.
    constexpr std::string_view execReservedCharacters = " \t\n\"'\\><~|&;$*?#`()";
    constexpr std::array<std::string_view, 7> fieldCodes = { "%f", "%F", "%u", "%U", "%i", "%c", "%k" };
    constexpr std::array<std::string_view, 4> fileFieldCodes = { "%f", "%F", "%u", "%U" };

    bool isFieldCode(std::string_view argument)
    {
        // The whole argument has to match: "%f" is a field code, while "--file=%f" is plain text
        // and comes out as "--file=%%f".
        return std::find(fieldCodes.begin(), fieldCodes.end(), argument) != fieldCodes.end();
    }

    bool holdsControlCharacter(std::string_view text)
    {
        return std::any_of(text.begin(), text.end(), [](char character) {
            // Where char is signed, the bytes of UTF-8 letters are negative and would count as
            // below 0x20 without the cast.
            auto byte = static_cast<unsigned char>(character);
            return byte < 0x20 || byte == 0x7f;
        });
    }

    void appendLine(std::string& text, std::string_view key, const std::string& value)
    {
        // An empty value leaves the key out altogether, which is how optional fields stay
        // unwritten.
        if (!value.empty())
            text.append(key).append("=").append(value).append("\n");
    }

    bool startsWith(std::span<const uint8_t> bytes, std::string_view prefix)
    {
        return bytes.size() >= prefix.size()
            && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                [](char expected, uint8_t byte) { return static_cast<uint8_t>(expected) == byte; });
    }

    uint32_t bigEndian32(std::span<const uint8_t> bytes)
    {
        // The caller makes sure of four bytes. They are widened before the shift, as a byte of
        // 0x80 or more shifted by 24 would not fit a signed int. The bytes 0, 0, 1, 0 give 256.
        return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    }

    std::optional<IconImage> pngImage(std::span<const uint8_t> bytes)
    {
        // The signature, then the IHDR chunk, which must come first: length 13, type, width, height.
        static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
        // 24 bytes: the signature, then the chunk's length, its type, and the two sizes. Checking
        // for them once covers the reads at offsets 8, 12, 16 and 20 below.
        static constexpr size_t headerEnd = 8 + 4 + 4 + 8;
        if (bytes.size() < headerEnd || !startsWith(bytes, signature))
            return std::nullopt;
        if (bigEndian32(bytes.subspan(8)) != 13 || !startsWith(bytes.subspan(12), "IHDR"))
            return std::nullopt;
        uint32_t width = bigEndian32(bytes.subspan(16));
        uint32_t height = bigEndian32(bytes.subspan(20));
        // PNG's own bounds.
        constexpr uint32_t largest = 0x7fffffff;
        if (!width || !height || width > largest || height > largest)
            return std::nullopt;
        return IconImage { IconImage::Format::PNG, width, height };
    }

    // An XML document whose first element is <svg>: its prolog (declaration, comments, doctype)
    // skipped, nothing else parsed. Renderers tell a broken drawing; this tells a drawing from
    // some other file.
    std::optional<IconImage> svgImage(std::span<const uint8_t> bytes)
    {
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A UTF-8 byte order mark may stand before the prolog.
        if (text.starts_with("\xef\xbb\xbf"))
            text.remove_prefix(3);
        auto skipPast = [&text](std::string_view end) {
            auto found = text.find(end);
            // Without the closing mark the rest of the text is dropped, so the loop ends and the
            // file is refused.
            text.remove_prefix(found == std::string_view::npos ? text.size() : found + end.size());
        };
        // Each round removes white space and one prolog item. An XML declaration, a line break, a
        // comment and then "<svg>" take two rounds, and the third stops at the element.
        while (true) {
            while (!text.empty() && g_ascii_isspace(text.front()))
                text.remove_prefix(1);
            if (text.starts_with("<?"))
                skipPast("?>");
            else if (text.starts_with("<!--"))
                skipPast("-->");
            else if (text.starts_with("<!DOCTYPE")) {
                // An internal subset ends with "]>", a plain doctype with ">".
                auto bracket = text.find('[');
                // A bracket counts only before the first ">": in "<!DOCTYPE svg><svg>[" it belongs
                // to the drawing, and the doctype ends at its own ">".
                skipPast(bracket != std::string_view::npos && bracket < text.find('>') ? "]>" : ">");
            } else
                break;
        }
        // Five characters are needed because the one after the name is read next.
        if (!text.starts_with("<svg") || text.size() < 5)
            return std::nullopt;
        char after = text[4];
        // The name must end here, or "<svgfoo>" would pass for a drawing.
        if (after != '>' && after != '/' && !g_ascii_isspace(after))
            return std::nullopt;
        // A drawing has no pixel size to report, and `themePath()` does not use the zeros.
        return IconImage { IconImage::Format::SVG, 0, 0 };
    }

    // The theme's icons of that name, every size.
    std::vector<std::string> iconsNamed(const std::string& theme, const std::string& name)
    {
        std::vector<std::string> found;
        std::error_code error;
        // With the error code given, a theme folder that does not exist yields no icons instead of
        // an exception.
        for (auto& size : std::filesystem::directory_iterator(theme, error)) {
            for (const char* extension : { ".png", ".svg" }) {
                auto path = size.path() / "apps" / (name + extension);
                std::error_code ignored;
                // The link test comes first because the other one follows links: a link whose
                // target is gone is found too, and so can be removed.
                if (std::filesystem::is_symlink(path, ignored) || std::filesystem::is_regular_file(path, ignored))
                    found.push_back(path.string());
            }
        }
        // Directories are listed in no set order; sorting makes the result repeatable.
        std::sort(found.begin(), found.end());
        return found;
    }

    bool removeFiles(const std::vector<std::string>& paths, std::vector<std::string>& removed, std::string& failure)
    {
        for (auto& path : paths) {
            // This stops at the first failure, with the files deleted so far in `removed`. A file
            // that was already gone is no failure, but is not listed either.
            if (::unlink(path.c_str()) == 0)
                removed.push_back(path);
            else if (errno != ENOENT) {
                failure = "could not remove " + path + ": " + g_strerror(errno);
                return false;
            }
        }
        return true;
    }

    bool writeFile(const std::string& path, std::span<const uint8_t> bytes, std::string& failure)
    {
        std::string error;
        auto folder = std::filesystem::path(path).parent_path().string();
        // The folder comes first, since a new icon size may have none yet. Either step leaves its
        // reason in `error`.
        if (FileManager::createDirectory(folder, &error) && writeFileAtomically(path, bytes, &error))
            return true;
        failure = "could not write " + path + ": " + error;
        return false;
    }

    // The tools are waited for in a main context of their own: the call that refreshes stays one
    // short step for the page, whose other events must not run in the middle of it.
    class PrivateMainContext {
    public:
        PrivateMainContext()
            : m_context(g_main_context_new())
        {
            g_main_context_push_thread_default(m_context.get());
        }
        // The pop runs before the member lets go of the context, and must happen on the thread
        // that pushed it.
        ~PrivateMainContext() { g_main_context_pop_thread_default(m_context.get()); }
        PrivateMainContext(const PrivateMainContext&) = delete;
        PrivateMainContext& operator=(const PrivateMainContext&) = delete;

    private:
        GMainContextPtr m_context;
    };

    void runCacheTool(const char* name, std::vector<std::string> arguments)
    {
        GCharPtr program(g_find_program_in_path(name));
        // A desktop without the tool is not an error. The other failures are only logged, so a
        // stale cache does not undo an installation or a removal.
        if (!program)
            return;
        Task task(program.get());
        task.setArguments(std::move(arguments));
        task.setStandardInput(Task::Input::NullDevice);
        task.setStandardOutput(Task::Output::NullDevice);
        task.setStandardError(Task::ErrorOutput::NullDevice);
        task.setTimeLimit(std::chrono::seconds(30));
        // Made before the run and destroyed after it, so that the wait falls wholly within the
        // private context.
        PrivateMainContext context;
        auto result = task.run();
        if (!result.launched)
            systemLog(std::string("Could not refresh the desktop's caches: ") + name + ": " + result.errorDescription);
        else if (result.status != 0 || result.endedBySignal)
            systemLog(std::string("Could not refresh the desktop's caches: ") + name + " ended with status "
                + std::to_string(result.status));
    }

}

std::string escapedDesktopEntryString(std::string_view value)
{
    std::string escaped;
    for (size_t index = 0; index < value.size(); ++index) {
        char character = value[index];
        switch (character) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case ' ':
            // Only a space at either end needs the escape, since readers may trim it there: " a b
            // " becomes "\sa b\s".
            escaped += index == 0 || index + 1 == value.size() ? "\\s" : " ";
            break;
        default:
            escaped += character;
        }
    }
    return escaped;
}

std::string desktopEntryList(const std::vector<std::string>& elements)
{
    std::string list;
    for (auto& element : elements) {
        // The separator is escaped after the string escapes, so that its backslash is not doubled.
        // "a;b" and "c" give "a\;b;c;", each element closed by its own semicolon, and no elements
        // give an empty string.
        for (char character : escapedDesktopEntryString(element)) {
            if (character == ';')
                list += '\\';
            list += character;
        }
        list += ';';
    }
    return list;
}

std::string quotedExecArgument(std::string_view argument)
{
    // An empty argument needs the quotes, or it would vanish from the command line.
    bool needsQuotes = argument.empty() || argument.find_first_of(execReservedCharacters) != std::string_view::npos;
    std::string quoted = needsQuotes ? "\"" : "";
    for (char character : argument) {
        // A doubled percent sign stands for a plain one, so "100%" becomes "100%%" and is not read
        // as the start of a field code.
        if (character == '%')
            quoted += '%';
        else if (needsQuotes && std::string_view("\"`$\\").find(character) != std::string_view::npos)
            quoted += '\\';
        quoted += character;
    }
    if (needsQuotes)
        quoted += '"';
    return quoted;
}

std::string desktopEntryExec(const std::vector<std::string>& arguments)
{
    std::string line;
    for (size_t index = 0; index < arguments.size(); ++index) {
        if (index)
            line += ' ';
        // The program itself is never a field code.
        line += index && isFieldCode(arguments[index]) ? arguments[index] : quotedExecArgument(arguments[index]);
    }
    // Two layers, in this order: the quoting is for the command line, the escaping for the file's
    // strings. The argument a$b is first quoted as "a\$b", then stored as "a\\$b"; reading the
    // file undoes them in reverse.
    return escapedDesktopEntryString(line);
}

std::string desktopEntryText(const DesktopEntryFields& fields)
{
    // Written by the Desktop Entry format's 1.5 rules, none of them new in 1.5: declared as 1.4, so
    // that the validators and menus of older systems (Debian 12's) take it as well.
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
    appendLine(text, "Name", escapedDesktopEntryString(fields.name));
    appendLine(text, "Comment", escapedDesktopEntryString(fields.comment));
    appendLine(text, "Exec", desktopEntryExec(fields.exec));
    appendLine(text, "Icon", escapedDesktopEntryString(fields.icon));
    // Three cases: unset writes no line, while false is written out as "Terminal=false".
    if (fields.terminal)
        appendLine(text, "Terminal", *fields.terminal ? "true" : "false");
    appendLine(text, "Categories", desktopEntryList(fields.categories));
    appendLine(text, "MimeType", desktopEntryList(fields.mimeTypes));
    appendLine(text, "StartupWMClass", escapedDesktopEntryString(fields.startupWMClass));
    return text;
}

// Gives the first fault found, as words for a message, or nothing when the fields can be written.
std::optional<std::string> desktopEntryFault(const DesktopEntryFields& fields)
{
    if (fields.name.empty())
        return "the entry has no Name";
    if (fields.exec.empty() || fields.exec.front().empty())
        return "the entry's Exec is empty";
    // What no escape can carry, and line breaks, which in a name or a comment are a mistake.
    auto control = [](const std::vector<std::string>& values) {
        return std::any_of(values.begin(), values.end(), holdsControlCharacter);
    };
    for (auto& [key, isFaulty] : std::initializer_list<std::pair<const char*, bool>> {
             { "Name", holdsControlCharacter(fields.name) },
             { "Comment", holdsControlCharacter(fields.comment) },
             { "Exec", control(fields.exec) },
             { "Icon", holdsControlCharacter(fields.icon) },
             { "Categories", control(fields.categories) },
             { "MimeType", control(fields.mimeTypes) },
             { "StartupWMClass", holdsControlCharacter(fields.startupWMClass) },
         }) {
        if (isFaulty)
            return std::string("the entry's ") + key + " holds a control character";
    }
    // Skipping the program is possible because the list was found not empty above. A code given
    // twice counts as two, while %i, %c and %k are not counted.
    if (std::count_if(fields.exec.begin() + 1, fields.exec.end(),
            [](const std::string& argument) {
                return std::find(fileFieldCodes.begin(), fileFieldCodes.end(), argument) != fileFieldCodes.end();
            })
        > 1)
        return "the entry's Exec has more than one of %f, %F, %u and %U";
    return std::nullopt;
}

bool isValidDesktopFileId(std::string_view id)
{
    // The suffix is refused because `write()` adds it: "app.desktop" would end up as
    // "app.desktop.desktop".
    if (id.empty() || id.size() > 255 || id.front() == '.' || id.front() == '-' || id.ends_with(".desktop"))
        return false;
    // A slash is not among the allowed characters, so the id remains a single file name when it is
    // joined to a folder.
    return std::all_of(id.begin(), id.end(), [](char character) {
        return g_ascii_isalnum(character) || character == '.' || character == '_' || character == '-';
    });
}

std::string IconImage::themePath(const std::string& name) const
{
    if (format == Format::SVG)
        return "scalable/apps/" + name + ".svg";
    // The folder follows from the image's own size: a PNG of 48 by 48 for the id "app" goes to
    // "48x48/apps/app.png".
    return std::to_string(width) + "x" + std::to_string(height) + "/apps/" + name + ".png";
}

std::optional<IconImage> iconImageOf(std::span<const uint8_t> bytes)
{
    if (auto png = pngImage(bytes))
        return png;
    return svgImage(bytes);
}

DesktopDirectories DesktopDirectories::forThisUser()
{
    return inDataDirectory(installationDataDirectory("/usr/local/share"));
}

DesktopDirectories DesktopDirectories::inDataDirectory(const std::string& data)
{
    // `removeDesktopEntry()` counts on this layout to find the icons from the entry's path.
    return { data + "/applications", data + "/icons/hicolor" };
}

std::vector<std::string> InstalledDesktopEntry::paths() const
{
    auto all = iconPaths;
    all.push_back(entryPath);
    return all;
}

std::optional<InstalledDesktopEntry> DesktopEntryWriter::write(const std::string& id, DesktopEntryFields fields,
    std::optional<std::span<const uint8_t>> icon, std::string& failure) const
{
    // It names files in the folders: nothing else may pass for one.
    if (!isValidDesktopFileId(id)) {
        failure = "the Id " + id + " is not a valid desktop file id";
        return std::nullopt;
    }
    InstalledDesktopEntry installed;
    if (icon) {
        auto image = iconImageOf(*icon);
        if (!image) {
            failure = "the icon is no PNG or SVG image";
            return std::nullopt;
        }
        auto iconPath = m_directories.iconTheme + "/" + image->themePath(id);
        if (!writeFile(iconPath, *icon, failure))
            return std::nullopt;
        // Only once the new icon is in place: a failure leaves the old one showing.
        auto others = iconsNamed(m_directories.iconTheme, id);
        // The new icon must not be deleted with the old ones: when a 48x48 icon gives way to a
        // 256x256 one, only the former goes. Paths are compared as text, so both sides must spell
        // the theme folder alike.
        std::erase(others, iconPath);
        std::vector<std::string> removed;
        if (!removeFiles(others, removed, failure))
            return std::nullopt;
        installed.iconPaths.push_back(iconPath);
        // The entry names the icon by its id, without path or extension, and the theme lookup
        // finds the file. The fields were passed by value, so the caller's stay as they were. With
        // no icon given, the field is written as it came and the icons on disk are left alone.
        fields.icon = id;
    }
    auto text = desktopEntryText(fields);
    installed.entryPath = m_directories.applications + "/" + id + ".desktop";
    // Written last, so that a new entry does not appear before its icon.
    if (!writeFile(installed.entryPath, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), failure))
        return std::nullopt;
    return installed;
}

bool DesktopEntryWriter::hasIcon(const std::string& name) const
{
    return !iconsNamed(m_directories.iconTheme, name).empty();
}

std::optional<std::vector<std::string>> removeDesktopEntry(const std::string& entryPath, std::string& failure)
{
    std::filesystem::path entry(entryPath);
    // Only the last extension is taken off: "org.example.App.desktop" gives "org.example.App".
    auto id = entry.stem().string();
    // Checked before anything is deleted: the path must have the form that `write()` produces, a
    // valid id with the suffix in a folder named "applications".
    if (entry.extension() != ".desktop" || entry.parent_path().filename() != "applications"
        || !isValidDesktopFileId(id)) {
        failure = entryPath + " is no menu entry";
        return std::nullopt;
    }
    // Two levels up is the data directory: "/data/applications/app.desktop" leads to "/data" and
    // so to "/data/icons/hicolor".
    auto directories = DesktopDirectories::inDataDirectory(entry.parent_path().parent_path().string());
    std::vector<std::string> removed;
    // The entry goes before its icons, so the menu does not show one without its picture. If the
    // entry is already gone, the icons are still removed.
    if (!removeFiles({ entryPath }, removed, failure)
        || !removeFiles(iconsNamed(directories.iconTheme, id), removed, failure))
        return std::nullopt;
    refreshDesktopCaches(directories);
    return removed;
}

void refreshDesktopCaches(const DesktopDirectories& directories)
{
    if (FileManager::itemIsDirectory(directories.applications))
        runCacheTool("update-desktop-database", { directories.applications });
    // "-f" rebuilds the cache even if it looks up to date, and "-t" accepts a theme folder without
    // an index file, as one in a user's data directory may be.
    if (FileManager::itemIsDirectory(directories.iconTheme))
        runCacheTool("gtk-update-icon-cache", { "-f", "-t", directories.iconTheme });
}

}
