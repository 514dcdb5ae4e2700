/*
 * Pins down which native methods and fields a page's script can reach, and under which names. Two
 * tables hold the expected pairs of script name and selector, and reachable() turns a script
 * class's own tables into a map that can be compared with them. The tests look from both sides:
 * the expected names must lead to their methods, and the other names tried must lead nowhere. A
 * call added to the installer class therefore has to be added to a table here too, and to the
 * event loop set if it keeps the loop running.
 */
#include "Installer/ScriptExposure.h"
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace Foyer;

namespace {

// The `installer` object as page authors know it: script name and the method it reaches.
const std::vector<std::pair<std::string, std::string>> expectedInstallerCalls = {
    { "log", "log:" },
    { "forward", "forward" },
    { "canGoForward", "canGoForward" },
    { "back", "back" },
    { "canGoBack", "canGoBack" },
    { "goTo", "goTo:" },
    { "getenv", "getEnvironmentKey:" },
    { "setenv", "setEnvironmentKey:withValue:" },
    { "unsetenv", "unsetEnvironmentKey:" },
    { "runningApplications", "runningApplications" },
    { "runCommand", "runCommand:withArgs:elevated:" },
    { "openBrowser", "openBrowser:" },
    { "osName", "osName" },
    { "osVersion", "osVersion" },
    { "osLanguage", "osLanguage" },
    { "osMemory", "osMemory" },
    { "osProcessors", "osProcessors" },
    { "createDirectory", "createDirectoryAtPath:" },
    { "itemExists", "itemExistsAtPath:" },
    { "isFile", "itemIsFileAtPath:" },
    { "isDirectory", "itemIsDirectoryAtPath:" },
    { "copyItem", "copyItemAtPath:toPath:" },
    { "moveItem", "moveItemAtPath:toPath:" },
    { "removeItem", "removeItemAtPath:" },
    { "symlink", "symlinkItemAtPath:toPath:" },
    { "fileAttributes", "attributesOfItemAtPath:" },
    { "fileContents", "contentsAtPath:" },
    { "plistContents", "plistAtPath:" },
    { "showItem", "showItemAtPath:" },
    { "writeFile", "writeString:toFile:" },
    { "attach", "attach:noBrowse:noAutoOpen:" },
    { "detach", "detach:" },
    { "diskImageInfo", "diskImageInfo:" },
    { "diskInfo", "diskInfo" },
    { "filesInArchive", "filesInArchive:" },
    { "extract", "extractFile:to:" },
    { "download", "downloadFile:toDestination:" },
    { "visibleExtension", "visibleExtension" },
    { "setWindowSize", "setWidth:andHeight:" },
    { "quitWithConfirm", "quitWithConfirm" },
    { "quit", "quit" },
    { "bundlePath", "bundlePath" },
    { "alert", "alertWithTitle:andMessage:" },
    { "confirm", "confirmWithTitle:andMessage:" },
    { "hide", "hideWindow" },
    { "show", "showWindow" },
    { "setTitle", "setTitle:" },
    { "findApplicationByBundleId", "findApplicationByBundleId:" },
    { "applicationIsRunning", "applicationIsRunning:" },
    { "quitApplicationByBundleId", "quitApplicationByBundleId:" },
    { "terminateApplicationByBundleId", "terminateApplicationByBundleId:" },
};

// Foyer's own calls, reached beside those: script name and method.
const std::vector<std::pair<std::string, std::string>> expectedFoyerCalls = {
    { "chooseFolder", "chooseFolderWithTitle:startPath:" },
    { "chooseFile", "chooseFileWithTitle:startPath:patterns:" },
    { "command", "commandWithPath:arguments:" },
    { "isUnattended", "isUnattended" },
    { "setExitStatus", "setExitStatus:withReason:" },
    { "setLanguage", "setLanguage:" },
    { "language", "language" },
    { "addDesktopEntry", "addDesktopEntry:" },
    { "recordInstalledItem", "recordInstalledItem:" },
    { "installedVersion", "installedVersion" },
    { "uninstallInstalled", "uninstallInstalled" },
};

// Joins the two lists of a class: an exposed method carries its script name and an index into
// methods, where the selector is. emplace keeps the first of two entries with the same script
// name, so the map's size counts distinct names.
std::map<std::string, std::string> reachable(const ScriptClass& scriptClass)
{
    std::map<std::string, std::string> byScriptName;
    for (auto& method : scriptClass.exposedMethods())
        byScriptName.emplace(method.scriptName, std::string(scriptClass.methods[method.index].selector));
    return byScriptName;
}

}

TEST(ScriptExposure, EveryInstallerScriptNameReachesItsMethod)
{
    auto& installer = installerExtensionScriptClass();
    auto byScriptName = reachable(installer);
    // The 51 is written out and not taken from the table, so a call dropped from both the class
    // and the table still fails. With the 11 of Foyer's own that makes 62, and as each expected
    // name is looked up below, an equal size leaves no room for an unexpected one.
    ASSERT_EQ(byScriptName.size(), 51u + expectedFoyerCalls.size());
    auto everyCall = expectedInstallerCalls;
    everyCall.insert(everyCall.end(), expectedFoyerCalls.begin(), expectedFoyerCalls.end());
    for (auto& [scriptName, selector] : everyCall) {
        auto it = byScriptName.find(scriptName);
        // Must stop the test, since the iterator is dereferenced next.
        ASSERT_NE(it, byScriptName.end()) << scriptName;
        EXPECT_EQ(it->second, selector) << scriptName;
        // The map holds selectors only, so the exposed list is searched again to reach the method
        // entry and see that a handler stands behind the name.
        for (auto& method : installer.exposedMethods()) {
            if (method.scriptName == scriptName) {
                EXPECT_NE(installer.methods[method.index].handler, nullptr) << scriptName;
            }
        }
    }
}

TEST(ScriptExposure, NoSelectorIsReachableUnderItsOwnNameUnlessItIsTheScriptName)
{
    auto& installer = installerExtensionScriptClass();
    auto byScriptName = reachable(installer);
    // Goes over the full method table, hidden methods included, not just the exposed ones.
    for (auto& method : installer.methods) {
        std::string selector(method.selector);
        std::string withoutColons;
        for (char character : selector)
            if (character != ':')
                withoutColons += character;
        // Tries both spellings a script might guess: "copyItemAtPath:toPath:" gives itself and
        // "copyItemAtPathtoPath". For a selector without colons the two are the same.
        for (auto& name : { selector, withoutColons }) {
            auto it = byScriptName.find(name);
            // The usual case: most selectors have a script name of their own and are not found
            // under either spelling.
            if (it == byScriptName.end())
                continue;
            // Only a name that is this very method's script name ("forward", or "log" for "log:").
            EXPECT_EQ(it->second, selector) << name;
            // Rules out a name that is reachable by accident. For "openBrowser:" the spelling
            // without the colon is found, and it is indeed the script name of that selector.
            EXPECT_EQ(name, installer.webScriptNameForSelector(selector)) << name;
        }
    }
    // Names that must stay hidden whether or not the class has such a method. "getEnvironmentKey"
    // is here because scripts know that call only as "getenv".
    for (auto hidden : { "load", "extensionName", "goTo:", "getEnvironmentKey", "extractionDidStart",
             "downloadDidBegin", "initWithName:andURL:" })
        EXPECT_FALSE(byScriptName.contains(hidden)) << hidden;
}

TEST(ScriptExposure, QuestionsAnswerFromTheTables)
{
    auto& installer = installerExtensionScriptClass();
    EXPECT_EQ(installer.webScriptNameForSelector("copyItemAtPath:toPath:"), "copyItem");
    // A selector without a script name gets itself back, so this answer does not tell whether it
    // can be reached. The exclusion question below does, and it says no for "load".
    EXPECT_EQ(installer.webScriptNameForSelector("load"), "load");
    EXPECT_FALSE(installer.isSelectorExcludedFromWebScript("goTo:"));
    // Exclusion is asked by selector, colons included, so the script name "goTo" counts as
    // excluded although scripts call it by that name.
    EXPECT_TRUE(installer.isSelectorExcludedFromWebScript("goTo"));
    EXPECT_TRUE(installer.isSelectorExcludedFromWebScript("load"));
    EXPECT_TRUE(installer.isKeyExcludedFromWebScript("extensionName"));
    EXPECT_EQ(installer.webScriptNameForKey("view"), "view");
    // The installer object offers methods only; none of its fields shows up in script.
    EXPECT_TRUE(installer.exposedFields().empty());
}

TEST(ScriptExposure, DictionaryShowsOnlyObjectForKey)
{
    auto& dictionary = dictionaryScriptClass();
    auto byScriptName = reachable(dictionary);
    // Stops here on any other count, so the lookup by name that follows is not tried on an empty
    // map.
    ASSERT_EQ(byScriptName.size(), 1u);
    EXPECT_EQ(byScriptName.at("objectForKey"), "objectForKey:");
    EXPECT_TRUE(dictionary.exposedFields().empty());
    EXPECT_TRUE(dictionary.isSelectorExcludedFromWebScript("count"));
}

TEST(ScriptExposure, CallsThatKeepTheEventLoopRunningAreTheLongOnes)
{
    // These calls keep the event loop running while the script waits for them. "extract" and
    // "download" are not among them, so the flag cannot be guessed from how long a call sounds.
    std::set<std::string> expected = { "runCommand", "attach", "detach", "diskImageInfo", "diskInfo", "quitWithConfirm",
        "alert", "confirm", "chooseFolder", "chooseFile" };
    auto& installer = installerExtensionScriptClass();
    std::set<std::string> actual;
    // The flag sits on the method entry and is reached through the index, while the name comes
    // from the exposed entry.
    for (auto& method : installer.exposedMethods())
        if (installer.methods[method.index].keepsEventLoopRunning)
            actual.insert(method.scriptName);
    // Comparing whole sets catches a call that lost the flag as well as one that gained it.
    EXPECT_EQ(actual, expected);
}

TEST(ScriptExposure, FoyerOwnCallsAreThoseOfTheirOwnTable)
{
    std::set<std::string> expected;
    for (auto& [scriptName, selector] : expectedFoyerCalls)
        expected.insert(scriptName);
    std::set<std::string> listed;
    // Copied into strings so that the set has the same type as the expected one.
    for (auto name : foyerOwnScriptNames())
        listed.insert(std::string(name));
    EXPECT_EQ(listed, expected);
    // The two groups must not overlap, or a call from the page authors' table would also be
    // counted as one of Foyer's own.
    for (auto& [scriptName, selector] : expectedInstallerCalls)
        EXPECT_FALSE(listed.contains(scriptName)) << scriptName;
}

TEST(ScriptExposure, CommandObjectsShowTheirFieldsAndTwoMethods)
{
    auto& command = commandObjectScriptClass();
    auto byScriptName = reachable(command);
    // Compares the complete map, so a third method would fail as surely as a missing one.
    EXPECT_EQ(byScriptName, (std::map<std::string, std::string> { { "start", "start" }, { "cancel", "cancel" } }));
    std::vector<std::string> fields;
    for (auto& field : command.exposedFields())
        fields.push_back(field.scriptName);
    // A vector and not a set: the order in which the fields are exposed is checked too.
    EXPECT_EQ(fields,
        (std::vector<std::string> {
            "path", "arguments", "exitStatus", "signal", "elevated", "onOutput", "onComplete" }));
    // The class is asked about a key outside the list above, which has to be refused.
    EXPECT_TRUE(command.isKeyExcludedFromWebScript("delegate"));
}
