// The authors' guide (docs/authoring.md) and the TypeScript declarations (docs/installer.d.ts)
// against the exposure tables: every call, field and method a page can reach is documented and
// declared, and neither names anything a page cannot reach, so they cannot fall behind.

#include "Installer/ScriptExposure.h"
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Foyer;

namespace {

// Two levels above the fixtures directory, so the documents are read from disk when the tests run
// and moving either directory breaks every test here.
const std::string docsDirectory = std::string(FOYER_FIXTURES_DIR) + "/../../docs";

// Gives an empty string when the file cannot be opened, so a wrong path shows up as a failed
// expectation in the caller and not as an error here.
std::string readDocument(const std::string& name)
{
    // Binary mode leaves line endings as they are in the file. The searches below look only for
    // the "\n" before a line and never for its end, so "\r\n" does no harm.
    std::ifstream stream(docsDirectory + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// A set, so a script name that occurs twice in the table counts once and the order of the table
// does not matter.
std::set<std::string> methodNames(const ScriptClass& scriptClass)
{
    std::set<std::string> names;
    for (auto& method : scriptClass.exposedMethods())
        names.insert(method.scriptName);
    return names;
}

std::set<std::string> fieldNames(const ScriptClass& scriptClass)
{
    std::set<std::string> names;
    for (auto& field : scriptClass.exposedFields())
        names.insert(field.scriptName);
    return names;
}

// The names of the reference headings "#### `<object>.<name>(...)`".
std::set<std::string> referenceHeadings(const std::string& guide, const std::string& object)
{
    std::set<std::string> names;
    // The object name goes into the pattern unescaped, so it must be a plain word. Names may hold
    // letters and underscores only. Without multiline, "^" need not match after each newline. With
    // object "job", a line starting "#### `job.abort(" yields "abort".
    std::regex heading("^#### `" + object + "\\.([A-Za-z_]+)\\(", std::regex::multiline);
    for (std::sregex_iterator it(guide.begin(), guide.end(), heading), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The text of one reference entry: from its heading to the next heading of any level.
std::string referenceEntry(const std::string& guide, const std::string& object, const std::string& name)
{
    // The "(" ends the name, so asking for "get" does not land on the entry of "getAll".
    auto start = guide.find("#### `" + object + "." + name + "(");
    if (start == std::string::npos)
        return {};
    // Any line that starts with "#" ends the entry; the last entry runs to the end of the guide.
    auto end = guide.find("\n#", start + 1);
    return guide.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The text between two headings that begin with the given texts.
std::string section(const std::string& text, const std::string& from, const std::string& to)
{
    auto start = text.find(from);
    if (start == std::string::npos)
        return {};
    // The search starts behind the first heading. When the second is not found, the rest of the
    // text is taken.
    auto end = text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The body of `interface <name> {` in the declarations, up to its closing brace.
std::string interfaceBody(const std::string& declarations, const std::string& name)
{
    // The " {" keeps "Installer" from matching "InstallerDownload", and means the brace must
    // directly follow the name.
    auto start = declarations.find("interface " + name + " {");
    if (start == std::string::npos)
        return {};
    // The closing brace is known by its indent of exactly two spaces. Braces nested deeper, as in
    // "\n    }", do not match, so the layout of the declarations matters here.
    auto end = declarations.find("\n  }", start);
    return declarations.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The members an interface declares: "name(" for methods, "name:" for fields.
std::set<std::string> declaredMembers(const std::string& body, char marker)
{
    std::set<std::string> names;
    // The marker is escaped because a bare "(" would open a group. The name must come first on its
    // line, after an optional "readonly", so in "    save(path: string): void" the marker '('
    // finds "save" and ':' finds nothing.
    std::regex member(std::string("^\\s+(?:readonly\\s+)?([A-Za-z_]+)\\") + marker, std::regex::multiline);
    for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

std::string joined(const std::set<std::string>& names)
{
    std::string text;
    for (auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Names the document lacks, and names it has that pages cannot reach, each spelt out.
void expectSameNames(const std::set<std::string>& documented, const std::set<std::string>& exposed, const char* where)
{
    // Both differences are gathered before anything is reported, so one run shows every name to
    // add and every name to remove.
    std::set<std::string> missing, unknown;
    for (auto& name : exposed)
        if (!documented.count(name))
            missing.insert(name);
    for (auto& name : documented)
        if (!exposed.count(name))
            unknown.insert(name);
    EXPECT_TRUE(missing.empty()) << where << " lacks: " << joined(missing);
    EXPECT_TRUE(unknown.empty()) << where << " names what pages cannot reach: " << joined(unknown);
}

struct ObjectKind {
    const char* what;
    // Only a reference is kept, so the class must outlive the row.
    const ScriptClass& scriptClass;
    // Held without the dot, which the heading searches add themselves.
    const char* guideName; // as the guide writes it: "installer.", "download.", ...
    const char* guideSection; // where its fields are tabled; empty when it has none
    // The heading that ends the section, matched by its number. Renumbering the guide means
    // changing these texts too.
    const char* nextSection;
    const char* interfaceName;
};

// A kind added here is picked up by the reference, field table and declaration tests alike. Kinds
// with an empty section have their fields checked against the declarations only.
std::vector<ObjectKind> objectKinds()
{
    return {
        { "installer object", installerExtensionScriptClass(), "installer", "", "", "Installer" },
        { "download object", downloadObjectScriptClass(), "download", "## 8. Download objects", "## 9.",
            "InstallerDownload" },
        { "extraction job", archiveObjectScriptClass(), "job", "## 9. Extraction jobs", "## 10.",
            "InstallerExtractionJob" },
        { "dictionary", dictionaryScriptClass(), "dictionary", "", "", "InstallerDictionary" },
        { "command object", commandObjectScriptClass(), "command", "### 19.2 Command objects", "### 19.3",
            "InstallerCommand" },
    };
}

}

TEST(AuthoringGuide, DocumentsEveryCallUnderItsScriptNameAndNoOther)
{
    std::string guide = readDocument("authoring.md");
    ASSERT_FALSE(guide.empty()) << "no guide in " << docsDirectory;
    // The exact count makes a call added or dropped fail here even when the guide was changed
    // along with it, so the number must be updated on purpose.
    ASSERT_EQ(methodNames(installerExtensionScriptClass()).size(), 51u + foyerOwnScriptNames().size());
    for (auto& kind : objectKinds()) {
        SCOPED_TRACE(kind.what);
        // Both ways: a call missing from the guide, and a heading for a call that does not exist.
        expectSameNames(referenceHeadings(guide, kind.guideName), methodNames(kind.scriptClass), "the reference");
    }
}

TEST(AuthoringGuide, EveryInstallerCallSaysWhatItLogs)
{
    std::string guide = readDocument("authoring.md");
    // Whole words in either case: "Logs" and "logged" count, "catalog" and "login" do not. A call
    // without an entry gives empty text and fails as well.
    std::regex saysLog("\\blog(s|ging|ged)?\\b", std::regex::icase);
    for (auto& name : methodNames(installerExtensionScriptClass())) {
        std::string entry = referenceEntry(guide, "installer", name);
        EXPECT_TRUE(std::regex_search(entry, saysLog)) << name << ": its entry says nothing of the log";
    }
}

TEST(AuthoringGuide, TablesEveryVisibleFieldOfDownloadsAndJobs)
{
    std::string guide = readDocument("authoring.md");
    for (auto& kind : objectKinds()) {
        if (!*kind.guideSection)
            continue;
        SCOPED_TRACE(kind.what);
        std::string text = section(guide, kind.guideSection, kind.nextSection);
        // Ends the whole test, so later kinds are not checked once a section is missing.
        ASSERT_FALSE(text.empty()) << "no section " << kind.guideSection;
        std::set<std::string> tabled;
        // Only a name in backticks, alone in the first column, counts; a header row without
        // backticks is passed over.
        std::regex row("^\\| `([A-Za-z_]+)` \\|", std::regex::multiline);
        for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it)
            tabled.insert((*it)[1]);
        expectSameNames(tabled, fieldNames(kind.scriptClass), "the table of fields");
    }
}

TEST(InstallerDeclarations, DeclareEveryMethodAndFieldAndNoOther)
{
    std::string declarations = readDocument("installer.d.ts");
    ASSERT_FALSE(declarations.empty()) << "no declarations in " << docsDirectory;
    for (auto& kind : objectKinds()) {
        SCOPED_TRACE(kind.what);
        std::string body = interfaceBody(declarations, kind.interfaceName);
        ASSERT_FALSE(body.empty()) << "no interface " << kind.interfaceName;
        // The same body is read twice, and the marker alone tells methods from fields.
        expectSameNames(declaredMembers(body, '('), methodNames(kind.scriptClass), "the declared methods");
        expectSameNames(declaredMembers(body, ':'), fieldNames(kind.scriptClass), "the declared fields");
    }
}

TEST(InstallerDeclarations, DeclareEveryPageEventAndRelayFunction)
{
    std::string declarations = readDocument("installer.d.ts");
    std::string guide = readDocument("authoring.md");
    for (const char* event :
        { "pluginInit", "pluginShow", "pluginHide", "pluginUninit", "downloadStarted", "downloadFailed",
            "downloadSuccess", "downloadComplete", "extractionStarted", "extractionFailed", "extractionSucceeded",
            "extractionCompleted", "commandOutput", "commandCompleted", "extractionProgress", "languageChanged" }) {
        EXPECT_NE(declarations.find(std::string("    ") + event + ": CustomEvent<"), std::string::npos) << event;
        EXPECT_NE(guide.find(std::string("`") + event + "`"), std::string::npos) << event;
    }
    for (const char* relay : { "_onExtractionStart", "_onExtractionFailure", "_onExtractionSuccess",
             "_onExtractionComplete", "_onDownloadStart", "_onDownloadData", "_onDownloadFailure", "_onDownloadSuccess",
             "_onDownloadComplete", "_onCommandOutput", "_onCommandComplete", "_onExtractionProgress" }) {
        EXPECT_NE(declarations.find(std::string("function ") + relay + "("), std::string::npos) << relay;
        EXPECT_NE(guide.find(std::string("`") + relay + "("), std::string::npos) << relay;
    }
}
