// Menu entries as the freedesktop.org Desktop Entry format has them written: values escaped, Exec lines
// quoted so that a desktop starts exactly the program and arguments given, and nothing a page
// gives able to add a line or a key; icons filed by what their bytes are.

#include "Installer/DesktopEntry.h"
#include "Installer/ReceiptStore.h"
#include "tests/unit/ScratchDirectory.h"

#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Foyer;
using FoyerTests::readFile;

namespace {

// The span points into `text` and owns nothing, so the string must outlive it; a temporary lasts
// to the end of the call it is passed to.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// The signature and an IHDR chunk of that size: all that is read of a PNG.
std::string pngHeader(uint32_t width, uint32_t height)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    // The length is given because the literal holds zero bytes, at which the string would
    // otherwise end.
    png += std::string("\0\0\0\x0d", 4) + "IHDR";
    // Both numbers are written with the highest byte first, as PNG has them: 256 becomes the bytes
    // 0, 0, 1, 0.
    for (uint32_t value : { width, height })
        for (int shift = 24; shift >= 0; shift -= 8)
            png += static_cast<char>((value >> shift) & 0xff);
    // The last four bytes stand where the checksum belongs and do not match the chunk, so these
    // headers suit only a reader that does not verify it.
    return png + std::string("\x08\x06\0\0\0", 5) + "CRC!";
}

// What GLib, which desktops read entries with, makes of a value.
std::string readBack(const std::string& text, const char* key, bool isList = false)
{
    // A missing key, or text that GLib cannot load, gives an empty string.
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        if (isList) {
            gchar** list = g_key_file_get_string_list(file, "Desktop Entry", key, nullptr, nullptr);
            // Each element gets a "|" after it, so a ";" inside an element cannot be taken for a
            // separator: `semi\;colon;` reads as "semi;colon|". The list itself is null when the
            // key is missing.
            for (auto element = list; element && *element; ++element)
                value += std::string(*element) + "|";
            g_strfreev(list);
        } else if (gchar* read = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
            value = read;
            g_free(read);
        }
    }
    g_key_file_free(file);
    return value;
}

// The arguments a desktop runs for an Exec line, as GLib takes it apart (without field codes).
std::vector<std::string> argumentsOf(const std::string& execLine)
{
    // Stays null when GLib cannot parse the line, for instance at an unclosed quote; the result is
    // then empty.
    gchar** arguments = nullptr;
    std::vector<std::string> result;
    if (g_shell_parse_argv(execLine.c_str(), nullptr, &arguments, nullptr)) {
        for (auto argument = arguments; *argument; ++argument)
            result.emplace_back(*argument);
        g_strfreev(arguments);
    }
    return result;
}

// The smallest entry that can be written: a name and an Exec. The space in the program's path
// makes every text built from it show the quoting too.
DesktopEntryFields sampleFields()
{
    DesktopEntryFields fields;
    fields.name = "Foyer Demo";
    fields.exec = { "/opt/foyer demo/bin/foyer-demo", "%U" };
    return fields;
}

}

TEST(DesktopEntry, EscapesStringValues)
{
    struct Case {
        const char* value;
        const char* written;
    };
    // Spaces are written as \s at the two ends, while those between words stay. A ";" stays as
    // well, since it separates only in lists.
    for (auto& [value, written] : std::initializer_list<Case> {
             { "Foyer Demo", "Foyer Demo" },
             { "back\\slash", "back\\\\slash" },
             { "two\nlines", "two\\nlines" },
             { "tab\there", "tab\\there" },
             { "carriage\rreturn", "carriage\\rreturn" },
             { " padded ", "\\spadded\\s" },
             { "Démo ünd 日本", "Démo ünd 日本" },
             { "a=b;c", "a=b;c" },
             { "", "" },
         }) {
        SCOPED_TRACE(value);
        EXPECT_EQ(escapedDesktopEntryString(value), written);
        std::string text = "[Desktop Entry]\nName=" + escapedDesktopEntryString(value) + "\n";
        // Read back whole, and never more than the one line it was written as.
        EXPECT_EQ(readBack(text, "Name"), value);
        // One line feed ends the group header and one the Name line; a third would mean that the
        // value had broken out of its line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    }
}

// The semicolon ends an element rather than standing between two, so a single element has one as
// well and an empty list writes nothing.
TEST(DesktopEntry, ListsEndEachElementWithASemicolon)
{
    struct Case {
        std::vector<std::string> elements;
        const char* written;
    };
    for (auto& [elements, written] : std::initializer_list<Case> {
             { { "Utility" }, "Utility;" },
             { { "Utility", "Development" }, "Utility;Development;" },
             { { "semi;colon", "back\\slash" }, "semi\\;colon;back\\\\slash;" },
             { {}, "" },
         }) {
        SCOPED_TRACE(written);
        EXPECT_EQ(desktopEntryList(elements), written);
        // Built in the form readBack gives a list: "Utility" and "Development" become
        // "Utility|Development|".
        std::string expected;
        for (auto& element : elements)
            expected += element + "|";
        EXPECT_EQ(
            readBack("[Desktop Entry]\nCategories=" + desktopEntryList(elements) + "\n", "Categories", true), expected);
    }
}

TEST(DesktopEntry, QuotesExecArgumentsThatNeedIt)
{
    struct Case {
        const char* argument;
        const char* quoted;
    };
    // An argument with a blank or a shell character is put in double quotes, and within them `"`,
    // `$`, the backtick and the backslash get a backslash. A "%" is doubled whether quoted or not,
    // as a lone one would begin a field code. The empty argument needs its quotes, or it would
    // vanish from the line.
    for (auto& [argument, quoted] : std::initializer_list<Case> {
             { "/usr/bin/app", "/usr/bin/app" },
             { "--flag=value", "--flag=value" },
             { "", "\"\"" },
             { "/opt/my app/bin/app", "\"/opt/my app/bin/app\"" },
             { "it's", "\"it's\"" },
             { "say \"hi\"", "\"say \\\"hi\\\"\"" },
             { "$HOME", "\"\\$HOME\"" },
             { "`id`", "\"\\`id\\`\"" },
             { "back\\slash", "\"back\\\\slash\"" },
             { "a;b&c|d", "\"a;b&c|d\"" },
             { "~/file", "\"~/file\"" },
             { "*.txt?", "\"*.txt?\"" },
             { "(x)#<y>", "\"(x)#<y>\"" },
             { "100%", "100%%" },
             { "100% sure", "\"100%% sure\"" },
         }) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(quotedExecArgument(argument), quoted);
    }
}

TEST(DesktopEntry, ExecLinesStartExactlyTheArgumentsGiven)
{
    // Quoted, then escaped as a string: what a desktop reads back and takes apart is the list.
    for (auto& arguments : std::initializer_list<std::vector<std::string>> {
             { "/usr/bin/app" },
             { "/opt/my app/bin/app", "--name", "it's \"quoted\"" },
             { "/bin/app", "$HOME", "`rm -rf ~`", "a\\b", "c\\\\d", "" },
             { "/bin/app", "; touch /tmp/x", "&& echo", "> out" },
         }) {
        SCOPED_TRACE(arguments.back());
        // Undoes the two layers in the reverse order: readBack takes off the string escapes, then
        // argumentsOf the quotes.
        std::string line = readBack("[Desktop Entry]\nExec=" + desktopEntryExec(arguments) + "\n", "Exec");
        EXPECT_EQ(argumentsOf(line), arguments);
    }
    // Field codes alone stay field codes; a "%" elsewhere is the character.
    EXPECT_EQ(desktopEntryExec({ "/bin/app", "%U", "%f%" }), "/bin/app %U %%f%%");
    // The first element is the program, where a field code has no meaning, so even a lone %F is
    // taken as text there.
    EXPECT_EQ(desktopEntryExec({ "%F" }), "%%F");
    // The backslash in `x\y` is doubled by the quoting and each of the two again by the string
    // escaping, which makes four in the file.
    EXPECT_EQ(desktopEntryExec({ "/opt/a b/app", "x\\y" }), "\"/opt/a b/app\" \"x\\\\\\\\y\"");
}

TEST(DesktopEntry, TheFileHoldsTheKeysGivenAndNoOther)
{
    auto fields = sampleFields();
    // desktopEntryText escapes this line break and does not refuse it; refusing is left to
    // desktopEntryFault. The text after the break must stay part of the Comment.
    fields.comment = "Shows\nInjected=1";
    fields.icon = "org.foyer.Demo";
    fields.categories = { "Utility" };
    fields.mimeTypes = { "text/plain", "application/x-demo" };
    // Set to false, the key is written; left unset, as in the shorter entry below, it is absent.
    fields.terminal = false;
    fields.startupWMClass = "foyer-demo";
    EXPECT_EQ(desktopEntryText(fields),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.4\n"
        "Name=Foyer Demo\n"
        "Comment=Shows\\nInjected=1\n"
        "Exec=\"/opt/foyer demo/bin/foyer-demo\" %U\n"
        "Icon=org.foyer.Demo\n"
        "Terminal=false\n"
        "Categories=Utility;\n"
        "MimeType=text/plain;application/x-demo;\n"
        "StartupWMClass=foyer-demo\n");
    // Keys without a value are left out, not written empty.
    EXPECT_EQ(desktopEntryText(sampleFields()),
        "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Foyer Demo\n"
        "Exec=\"/opt/foyer demo/bin/foyer-demo\" %U\n");
}

TEST(DesktopEntry, FaultsNameTheKeyThatCannotBeWritten)
{
    struct Case {
        const char* what;
        // Makes one change to an otherwise valid entry, so that the fault can only come from it.
        void (*change)(DesktopEntryFields&);
        const char* fault;
    };
    for (auto& [what, change, fault] : std::initializer_list<Case> {
             { "no name", [](DesktopEntryFields& fields) { fields.name.clear(); }, "the entry has no Name" },
             { "no exec", [](DesktopEntryFields& fields) { fields.exec.clear(); }, "the entry's Exec is empty" },
             { "empty program",
                 [](DesktopEntryFields& fields) {
                     // Having arguments does not help: what counts is that the program itself is
                     // empty.
                     fields.exec = { "", "x" };
                 },
                 "the entry's Exec is empty" },
             { "name line break", [](DesktopEntryFields& fields) { fields.name = "A\nType=Link"; },
                 "the entry's Name holds a control character" },
             { "comment tab", [](DesktopEntryFields& fields) { fields.comment = "a\tb"; },
                 "the entry's Comment holds a control character" },
             { "argument line break", [](DesktopEntryFields& fields) { fields.exec.push_back("a\rb"); },
                 "the entry's Exec holds a control character" },
             { "category escape", [](DesktopEntryFields& fields) { fields.categories = { "A\x1b" }; },
                 "the entry's Categories holds a control character" },
             { "two file codes",
                 [](DesktopEntryFields& fields) {
                     // %f and %U differ, yet they count together, since an entry may hold just one
                     // code for files or URLs.
                     fields.exec = { "/bin/app", "%f", "%U" };
                 },
                 "the entry's Exec has more than one of %f, %F, %u and %U" },
         }) {
        SCOPED_TRACE(what);
        auto fields = sampleFields();
        change(fields);
        // An entry without a fault shows up as "none" in a failed comparison.
        EXPECT_EQ(desktopEntryFault(fields).value_or("none"), fault);
    }
    // The unchanged sample has no fault, which is what lets each case above blame its own change.
    EXPECT_FALSE(desktopEntryFault(sampleFields()));
}

TEST(DesktopEntry, FileIdsNameOneFileOfTheFolder)
{
    for (auto id : { "org.foyer.Demo", "foyer-demo", "App_2", "org.foyer.Demo.Uninstall" })
        EXPECT_TRUE(isValidDesktopFileId(id)) << id;
    // The id becomes a file name, so a slash, a leading dot or hyphen, a blank, a line break and
    // letters beyond ASCII are refused. So is an id that already ends in .desktop, the suffix the
    // writer adds.
    for (auto id : { "", "a/b", "../x", ".hidden", "-x", "with space", "org.App.desktop", "caf\xc3\xa9", "a\nb" })
        EXPECT_FALSE(isValidDesktopFileId(id)) << id;
    // Longer than the 255 bytes that common Linux file systems allow for one name.
    EXPECT_FALSE(isValidDesktopFileId(std::string(256, 'a')));
}

TEST(DesktopEntry, IconsAreKnownByTheirBytes)
{
    struct Case {
        std::string bytes;
        // Where the icon goes below the theme's folder for the id "x"; nullopt when the bytes are
        // not accepted as an image.
        std::optional<std::string> themePath;
    };
    // The folder of a PNG comes from the size in its header, even if it is not square. An SVG may
    // have a byte order mark, a declaration, comments and a doctype before its root, but that root
    // must be exactly `svg`: `<svgfoo/>` and an svg inside html do not count. Cut to 20 bytes, the
    // PNG header ends after the width, with the height missing.
    for (auto& [bytes, themePath] : std::initializer_list<Case> {
             { pngHeader(48, 48), "48x48/apps/x.png" },
             { pngHeader(256, 128), "256x128/apps/x.png" },
             { "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "scalable/apps/x.svg" },
             { "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- drawn -->\n<!DOCTYPE svg [ <!ENTITY a \"b\"> ]>\n"
               "<svg\n width=\"1\">",
                 "scalable/apps/x.svg" },
             { pngHeader(0, 48), std::nullopt },
             { pngHeader(48, 48).substr(0, 20), std::nullopt },
             { "GIF89a", std::nullopt },
             { "<html><svg></svg></html>", std::nullopt },
             { "<svgfoo/>", std::nullopt },
             { "#!/bin/sh\necho <svg>", std::nullopt },
             { "", std::nullopt },
         }) {
        // Only the beginning is traced, which is enough to tell the cases apart.
        SCOPED_TRACE(bytes.substr(0, 24));
        auto image = iconImageOf(bytesOf(bytes));
        EXPECT_EQ(image ? std::optional(image->themePath("x")) : std::nullopt, themePath);
    }
}

TEST(DesktopEntry, WritesTheEntryAndItsIconAndRemovesThemAgain)
{
    FoyerTests::ScratchDirectory scratch;
    auto directories = DesktopDirectories::inDataDirectory(scratch / "share");
    EXPECT_EQ(directories.applications, scratch / "share/applications");
    EXPECT_EQ(directories.iconTheme, scratch / "share/icons/hicolor");
    // The writer takes both folders from here, so everything it writes stays inside the scratch
    // directory.
    DesktopEntryWriter writer(directories);

    // An SVG first, then a PNG for the same entry: only the newer icon stays in the theme.
    std::string failure;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    ASSERT_TRUE(writer.write("org.foyer.Demo", sampleFields(), bytesOf(svg), failure)) << failure;
    std::string png = pngHeader(64, 64);
    // The same id with other bytes: the icon moves from scalable/apps to 64x64/apps, and the file
    // under the old path has to go, or the theme would offer two icons for one name.
    auto installed = writer.write("org.foyer.Demo", sampleFields(), bytesOf(png), failure);
    ASSERT_TRUE(installed) << failure;
    std::string entry = directories.applications + "/org.foyer.Demo.desktop";
    std::string icon = directories.iconTheme + "/64x64/apps/org.foyer.Demo.png";
    // The icon comes before the entry here, while removal below reports the entry first.
    EXPECT_EQ(installed->paths(), (std::vector<std::string> { icon, entry }));
    EXPECT_EQ(readFile(icon), png);
    EXPECT_FALSE(std::filesystem::exists(directories.iconTheme + "/scalable/apps/org.foyer.Demo.svg"));
    // sampleFields sets no icon, so the name in the file comes from the id the writer was given
    // with the image.
    EXPECT_EQ(readBack(readFile(entry), "Icon"), "org.foyer.Demo");
    EXPECT_TRUE(writer.hasIcon("org.foyer.Demo"));
    EXPECT_FALSE(writer.hasIcon("org.foyer.Other"));

    // Without an icon the entry keeps the icon name it was given.
    auto fields = sampleFields();
    // Names the icon written for the other entry. Passing no bytes means that no icon file is
    // written, and so iconPaths is empty.
    fields.icon = "org.foyer.Demo";
    auto uninstall = writer.write("org.foyer.Demo.Uninstall", fields, std::nullopt, failure);
    ASSERT_TRUE(uninstall) << failure;
    EXPECT_TRUE(uninstall->iconPaths.empty());

    // Removing the uninstall entry leaves the icon it shares; removing the entry takes its icon.
    auto removed = removeDesktopEntry(uninstall->entryPath, failure);
    ASSERT_TRUE(removed) << failure;
    EXPECT_EQ(*removed, std::vector<std::string> { uninstall->entryPath });
    removed = removeDesktopEntry(entry, failure);
    ASSERT_TRUE(removed) << failure;
    // The icon's path is not passed in: removal finds it from the path of the entry.
    EXPECT_EQ(*removed, (std::vector<std::string> { entry, icon }));
    EXPECT_FALSE(std::filesystem::exists(icon));
    // Gone already: nothing to do, and no failure.
    removed = removeDesktopEntry(entry, failure);
    ASSERT_TRUE(removed) << failure;
    // An empty list means that there was nothing left to remove, while nullopt stands for a
    // failure.
    EXPECT_TRUE(removed->empty());
    // This file does not exist either, but its folder is not an applications folder, and that
    // alone makes the removal fail.
    EXPECT_FALSE(removeDesktopEntry(scratch / "share/elsewhere/x.desktop", failure));
    // Bytes that are no known image fail the whole write, rather than giving an entry without an
    // icon.
    EXPECT_FALSE(writer.write("org.foyer.Demo", sampleFields(), bytesOf("GIF89a"), failure));
    EXPECT_EQ(failure, "the icon is no PNG or SVG image");
    EXPECT_FALSE(writer.write("../escape", sampleFields(), std::nullopt, failure));
    EXPECT_EQ(failure, "the Id ../escape is not a valid desktop file id");
    // From share/applications the refused id would have led to this path, one folder up.
    EXPECT_FALSE(std::filesystem::exists(scratch / "share/escape.desktop"));
}

TEST(DesktopEntry, TheUninstallCommandIsTheKeptShell)
{
    // The entry must still work once the installer's own folder (a .run's) is gone.
    auto command = ReceiptStore::uninstallCommandLine("org.foyer.Demo");
    // The id goes last, as an argument of its own, so the list can serve as an entry's Exec
    // without being taken apart again.
    EXPECT_EQ(command, (std::vector<std::string> { ReceiptStore::keptShellPath(), "--uninstall", "org.foyer.Demo" }));
}
