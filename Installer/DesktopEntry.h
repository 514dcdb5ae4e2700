#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// What an application's menu entry says (the freedesktop.org Desktop Entry format, 1.5), as plain values: the
// escaping and quoting that the file's format needs is done when the text is made, never by
// whoever fills these in.
struct DesktopEntryFields {
    std::string name;
    std::string comment;
    // The program, then its arguments. An argument that is exactly one of the field codes %f %F
    // %u %U %i %c %k stays that field code; any other "%" is the character itself.
    std::vector<std::string> exec;
    // An icon name of the icon theme; empty for none.
    std::string icon;
    std::vector<std::string> categories;
    std::vector<std::string> mimeTypes;
    std::optional<bool> terminal;
    std::string startupWMClass;
};

// A value of type string as the file holds it: backslash, line breaks and tabs as their escapes,
// a space at either end as "\s" (readers drop spaces around the "=").
std::string escapedDesktopEntryString(std::string_view);
// A list value: each element escaped, ";" inside one as "\;", every element ended by ";".
std::string desktopEntryList(const std::vector<std::string>&);
// One argument of an Exec line before the string escaping: "%" doubled, and an argument that is
// empty or holds a reserved character quoted, with `"`, "`", "$" and "\" escaped inside.
std::string quotedExecArgument(std::string_view);
// The Exec value as the file holds it: the arguments quoted, joined by spaces, then escaped.
std::string desktopEntryExec(const std::vector<std::string>&);
// The whole file.
std::string desktopEntryText(const DesktopEntryFields&);
// What keeps the fields from making an entry that means what they say ("the entry's Name holds a
// control character"); none when they can be written.
std::optional<std::string> desktopEntryFault(const DesktopEntryFields&);

// A desktop file id that names a file in the applications folder and nothing else: letters,
// digits, ".", "_" and "-", not beginning with "." or "-", no ".desktop" of its own.
bool isValidDesktopFileId(std::string_view);

// An icon file as the icon theme files it.
struct IconImage {
    enum class Format { PNG, SVG };
    Format format { Format::PNG };
    // A PNG's, from its header; 0 for SVG, which is scalable.
    uint32_t width { 0 };
    uint32_t height { 0 };
    // Where it goes inside the theme's folder: "48x48/apps/<name>.png", "scalable/apps/<name>.svg".
    std::string themePath(const std::string& name) const;
};
// None when the bytes are neither a PNG nor an SVG document.
std::optional<IconImage> iconImageOf(std::span<const uint8_t>);

// Where menu entries and their icons go: $XDG_DATA_HOME (else ~/.local/share, for root
// /usr/local/share) /applications and /icons/hicolor.
struct DesktopDirectories {
    std::string applications;
    std::string iconTheme;

    static DesktopDirectories forThisUser();
    // <data>/applications and <data>/icons/hicolor.
    static DesktopDirectories inDataDirectory(const std::string& data);
};

// What writing an entry made, for whoever must remove it again.
struct InstalledDesktopEntry {
    std::string entryPath;
    std::vector<std::string> iconPaths;

    // The icons, then the entry: every file written.
    std::vector<std::string> paths() const;
};

// Writes menu entries and their icons into one set of folders, each file atomically.
class DesktopEntryWriter {
public:
    explicit DesktopEntryWriter(DesktopDirectories directories)
        : m_directories(std::move(directories))
    {
    }

    // <applications>/<id>.desktop, and the icon, when given, as the theme's icon named <id> (any
    // other size of that name removed, so the theme cannot show an older one). The fields' icon
    // is then <id>. None, with the reason, when a file could not be written.
    std::optional<InstalledDesktopEntry> write(const std::string& id, DesktopEntryFields fields,
        std::optional<std::span<const uint8_t>> icon, std::string& failure) const;

    // Whether the theme holds an icon by that name, in any size.
    bool hasIcon(const std::string& name) const;

    const DesktopDirectories& directories() const { return m_directories; }

private:
    DesktopDirectories m_directories;
};

// Removes an entry written as above and the theme's icons named after it, then refreshes the
// caches. What was removed; none, with the reason, when something could not be removed. An entry
// already gone is no failure.
std::optional<std::vector<std::string>> removeDesktopEntry(const std::string& entryPath, std::string& failure);

// Runs update-desktop-database and gtk-update-icon-cache on the folders, where they are
// installed, so menus and icon lookups see the change without a new session. A tool that fails
// is logged; a missing one is not.
void refreshDesktopCaches(const DesktopDirectories&);

}
