/*
 * Declares what a page's scripts can call and read on the native objects, and registers it with
 * the bridge server. Rows pair a script name with a selector and a handler; at compile time they
 * are expanded into the tables a ScriptClass refers to. When a call arrives, its handler converts
 * the arguments to the C++ parameter types, runs the member function and wraps the result as a
 * script value. Selectors listed as hidden are in the method table with no handler and stay off
 * the allow list. registerScriptClasses must run for the server to learn of the classes.
 */
#include "Installer/ScriptExposure.h"

#include "Installer/ArchiveObject.h"
#include "Installer/CommandObject.h"
#include "Installer/Dictionary.h"
#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/RunObserver.h"
#include "platform/web/BridgeServer.h"
#include <array>
#include <utility>

namespace Foyer {

namespace {

    // Script arguments as the methods take them. A missing argument is null; a value of another
    // kind is converted the way a page author would expect, never refused.
    template <typename T> T argument(const ScriptCall&, size_t);

    // The other conversions start from this one. The shared null value is static because a
    // reference is returned, and a local one would be gone by the time the caller used it.
    template <> const ScriptValue& argument<const ScriptValue&>(const ScriptCall& call, size_t index)
    {
        static const ScriptValue missing;
        return index < call.arguments.size() ? call.arguments[index] : missing;
    }

    template <> std::string argument<std::string>(const ScriptCall& call, size_t index)
    {
        auto& value = argument<const ScriptValue&>(call, index);
        // Null and missing both become "", so a method that must tell them from an empty string
        // takes a StringArgument instead.
        if (value.isNull())
            return {};
        return value.isString() ? *value.string() : value.toDisplayString();
    }

    template <> bool argument<bool>(const ScriptCall& call, size_t index)
    {
        // A missing argument is converted as null is.
        return argument<const ScriptValue&>(call, index).toBoolean();
    }

    // Null kept apart from "", for the log lines.
    template <> StringArgument argument<StringArgument>(const ScriptCall& call, size_t index)
    {
        auto& value = argument<const ScriptValue&>(call, index);
        if (value.isNull())
            return {};
        return value.isString() ? *value.string() : value.toDisplayString();
    }

    // Turns a parameter type into the one argument is specialised for: const std::string& becomes
    // std::string, while ScriptValue becomes a const reference and isn't copied. A parameter type
    // with no specialisation above doesn't build, so add one before exposing a method that needs
    // it.
    template <typename Argument>
    using Stored = std::conditional_t<std::is_same_v<std::decay_t<Argument>, ScriptValue>, const ScriptValue&,
        std::decay_t<Argument>>;

    // The index pack pairs each parameter with its position: for a method of two parameters it
    // asks for arguments 0 and 1. Extra script arguments are never looked at, and missing ones
    // arrive as null converted to the parameter's type.
    template <typename Class, typename Result, typename... Arguments, size_t... Index>
    ScriptValue callWith(
        Class& self, Result (Class::*method)(Arguments...), const ScriptCall& call, std::index_sequence<Index...>)
    {
        // A void call can't be passed to ScriptValue's constructor, so the choice has to be made
        // at compile time.
        if constexpr (std::is_void_v<Result>) {
            (self.*method)(argument<Stored<Arguments>>(call, Index)...);
            // Scripts see undefined from a method that returns nothing, which is distinct from
            // null.
            return ScriptValue(ScriptUndefined {});
        } else
            return ScriptValue((self.*method)(argument<Stored<Arguments>>(call, Index)...));
    }

    // The run of the page that calls; none for a view that is no page.
    RunObserver& runOf(const ScriptCall& call)
    {
        // The pointer form of the cast gives null, not an exception, when the client is some other
        // kind.
        auto* page = dynamic_cast<InstallerExtension*>(&call.caller.client());
        return page ? page->runObserver() : RunObserver::none();
    }

    // Makes one function per member function, since the method is a template argument; that is
    // what lets a row hold it as a plain handler. The object's type isn't checked at run time, so
    // a row belongs only in the table of the class its method comes from.
    template <auto Method> ScriptValue invoke(ShellObject& object, const ScriptCall& call)
    {
        // Every call is a sign of life to an unattended run's watch, as it begins and as it ends.
        RunObserver& run = runOf(call);
        run.noteProgress();
        // The destructor runs after the result has been computed, and also when the method throws,
        // so the closing note can't be missed by a new return path.
        struct ProgressAtEnd {
            RunObserver& run;
            ~ProgressAtEnd() { run.noteProgress(); }
        } progressAtEnd { run };
        // The lambda exists to deduce the class, result and parameters from the method. Its
        // pattern is a non-const member function, so a const method doesn't match.
        return [&]<typename Class, typename Result, typename... Arguments>(Result (Class::*method)(Arguments...)) {
            return callWith(static_cast<Class&>(object), method, call, std::index_sequence_for<Arguments...> {});
        }(Method);
    }

    // One script call of a class: its script name, its selector and what runs it.
    struct ScriptCallRow {
        // The name a page writes, such as "getenv"; the selector beside it is the key the method
        // table uses, "getEnvironmentKey:".
        std::string_view scriptName;
        std::string_view selector;
        ScriptMethodHandler handler;
        // Off unless a row asks for it; both flags are copied unchanged into the method table.
        bool keepsEventLoopRunning { false };
        // Rows that set only this flag use designated initialisers, since by position the flag
        // before it would have to be written too.
        bool silencesNotices { false };
    };

    // One field of a class; scripts see the visible ones, in the order of the rows.
    struct ScriptFieldRow {
        std::string_view name;
        // A null setter marks a field that has no way to be written, and hidden rows have neither
        // function.
        ScriptFieldGetter getter { nullptr };
        ScriptFieldSetter setter { nullptr };
        // Hidden by default, so a row with just a name, like "delegate", stays out of scripts'
        // sight until someone says otherwise.
        bool isVisible { false };
    };

    // A class's four tables, made from its rows: the calls, the selectors scripts never reach,
    // and the fields. Each row is written once; the tables that repeat it are derived here.
    template <size_t CallCount, size_t HiddenCount, size_t FieldCount> struct ScriptClassTables {
        // Exposed calls come first and hidden selectors after them, hence the sum of both counts.
        // The two arrays below cover the exposed calls alone.
        std::array<ScriptMethod, CallCount + HiddenCount> methods {};
        std::array<ScriptNameRow, CallCount> scriptNames {};
        std::array<std::string_view, CallCount> selectorAllowList {};
        std::array<ScriptField, FieldCount> fields {};
        // Sized for the case that each field is visible, because an array's size can't depend on
        // the values in the rows. Only the first visibleFieldCount entries count; the rest are
        // empty.
        std::array<std::string_view, FieldCount> visibleFields {};
        size_t visibleFieldCount { 0 };

        ScriptClass scriptClass(std::string_view className, bool answersDefaultMethod = false) const
        {
            // Cuts off the unused tail, so no empty name is offered as a field. The span views
            // this object's array, so the tables must live on; the ones below are at namespace
            // scope for that reason. It serves as both the list of names and the list of permitted
            // keys, which therefore can't drift apart.
            std::span<const std::string_view> visible(visibleFields.data(), visibleFieldCount);
            return {
                .className = className,
                .methods = methods,
                .scriptNames = scriptNames,
                .selectorAllowList = selectorAllowList,
                .fields = fields,
                .fieldNames = visible,
                .keyAllowList = visible,
                .answersDefaultMethod = answersDefaultMethod,
                .relayScripts = Foyer::relayScripts(className),
            };
        }
    };

    // The three sizes are deduced from the arrays, so adding a row resizes the tables by itself.
    // The dictionary's one call and three hidden selectors, for example, give four methods, one
    // script name and one allowed selector.
    template <size_t CallCount, size_t HiddenCount, size_t FieldCount>
    constexpr auto scriptClassTables(const std::array<ScriptCallRow, CallCount>& calls,
        const std::array<std::string_view, HiddenCount>& hiddenSelectors,
        const std::array<ScriptFieldRow, FieldCount>& fields)
    {
        ScriptClassTables<CallCount, HiddenCount, FieldCount> tables;
        for (size_t index = 0; index < CallCount; ++index) {
            auto& call = calls[index];
            tables.methods[index] = { call.selector, call.handler, call.keepsEventLoopRunning, call.silencesNotices };
            tables.scriptNames[index] = { call.selector, call.scriptName };
            tables.selectorAllowList[index] = call.selector;
        }
        // Hidden selectors continue where the calls stopped and get a null handler; they go into
        // neither the names nor the allow list.
        for (size_t index = 0; index < HiddenCount; ++index)
            tables.methods[CallCount + index] = { hiddenSelectors[index], nullptr };
        for (size_t index = 0; index < FieldCount; ++index) {
            auto& field = fields[index];
            tables.fields[index] = { field.name, field.getter, field.setter };
            // Visible names are packed without gaps: in the archive rows "delegate" at index 6 is
            // skipped, so "onProgress" at index 7 lands in slot 6. The full field table keeps
            // both.
            if (field.isVisible)
                tables.visibleFields[tables.visibleFieldCount++] = field.name;
        }
        return tables;
    }

    // Gives the fourth value of a row a readable name where a bare true would say nothing.
    constexpr bool keepsEventLoopRunning = true;

    using I = InstallerExtension;

    // The `installer` object: its script name table, in this order.
    constexpr auto installerCalls = std::to_array<ScriptCallRow>({
        { "log", "log:", invoke<&I::log> },
        { "forward", "forward", invoke<&I::forward> },
        { "canGoForward", "canGoForward", invoke<&I::canGoForward> },
        { "back", "back", invoke<&I::back> },
        { "canGoBack", "canGoBack", invoke<&I::canGoBack> },
        { "goTo", "goTo:", invoke<&I::goTo> },
        { "getenv", "getEnvironmentKey:", invoke<&I::getEnvironmentKey> },
        { "setenv", "setEnvironmentKey:withValue:", invoke<&I::setEnvironmentKey> },
        { "unsetenv", "unsetEnvironmentKey:", invoke<&I::unsetEnvironmentKey> },
        { "runningApplications", "runningApplications", invoke<&I::runningApplications> },
        { "runCommand", "runCommand:withArgs:elevated:", invoke<&I::runCommand>, keepsEventLoopRunning },
        { "openBrowser", "openBrowser:", invoke<&I::openBrowser> },
        { "osName", "osName", invoke<&I::osName> },
        { "osVersion", "osVersion", invoke<&I::osVersion> },
        { "osLanguage", "osLanguage", invoke<&I::osLanguage> },
        { "osMemory", "osMemory", invoke<&I::osMemory> },
        { "osProcessors", "osProcessors", invoke<&I::osProcessors> },
        { "createDirectory", "createDirectoryAtPath:", invoke<&I::createDirectoryAtPath> },
        { "itemExists", "itemExistsAtPath:", invoke<&I::itemExistsAtPath> },
        { "isFile", "itemIsFileAtPath:", invoke<&I::itemIsFileAtPath> },
        { "isDirectory", "itemIsDirectoryAtPath:", invoke<&I::itemIsDirectoryAtPath> },
        { "copyItem", "copyItemAtPath:toPath:", invoke<&I::copyItemAtPath> },
        { "moveItem", "moveItemAtPath:toPath:", invoke<&I::moveItemAtPath> },
        { "removeItem", "removeItemAtPath:", invoke<&I::removeItemAtPath> },
        { "symlink", "symlinkItemAtPath:toPath:", invoke<&I::symlinkItemAtPath> },
        { "fileAttributes", "attributesOfItemAtPath:", invoke<&I::attributesOfItemAtPath> },
        { "fileContents", "contentsAtPath:", invoke<&I::contentsAtPath> },
        { "plistContents", "plistAtPath:", invoke<&I::plistAtPath> },
        { "showItem", "showItemAtPath:", invoke<&I::showItemAtPath> },
        { "writeFile", "writeString:toFile:", invoke<&I::writeString> },
        { "attach", "attach:noBrowse:noAutoOpen:", invoke<&I::attach>, keepsEventLoopRunning },
        { "detach", "detach:", invoke<&I::detach>, keepsEventLoopRunning },
        { "diskImageInfo", "diskImageInfo:", invoke<&I::diskImageInfo>, keepsEventLoopRunning },
        { "diskInfo", "diskInfo", invoke<&I::diskInfo>, keepsEventLoopRunning },
        { "filesInArchive", "filesInArchive:", invoke<&I::filesInArchive> },
        { "extract", "extractFile:to:", invoke<&I::extractFile> },
        { "download", "downloadFile:toDestination:", invoke<&I::downloadFile> },
        { "visibleExtension", "visibleExtension", invoke<&I::visibleExtension> },
        { "setWindowSize", "setWidth:andHeight:", invoke<&I::setWidth> },
        { "quitWithConfirm", "quitWithConfirm", invoke<&I::quitWithConfirm>, keepsEventLoopRunning },
        { "quit", "quit", invoke<&I::quit> },
        { "bundlePath", "bundlePath", invoke<&I::bundlePath> },
        { "alert", "alertWithTitle:andMessage:", invoke<&I::alertWithTitle>, keepsEventLoopRunning },
        { "confirm", "confirmWithTitle:andMessage:", invoke<&I::confirmWithTitle>, keepsEventLoopRunning },
        { "hide", "hideWindow", invoke<&I::hideWindow> },
        { "show", "showWindow", invoke<&I::showWindow> },
        { "setTitle", "setTitle:", invoke<&I::setTitle> },
        { "findApplicationByBundleId", "findApplicationByBundleId:", invoke<&I::findApplicationByBundleId> },
        { "applicationIsRunning", "applicationIsRunning:", invoke<&I::applicationIsRunning> },
        { "quitApplicationByBundleId", "quitApplicationByBundleId:", invoke<&I::quitApplicationByBundleId> },
        { "terminateApplicationByBundleId",
            "terminateApplicationByBundleId:", invoke<&I::terminateApplicationByBundleId> },
    });
    // Catches a row lost or added by accident in the table above; calls of Foyer's own go in the
    // next table and don't change this number.
    static_assert(std::size(installerCalls) == 51);

    // Foyer's own calls on the `installer` object, in a table of their own so each table reads
    // alone: the one above stays as page authors everywhere know it.
    constexpr auto foyerCalls = std::to_array<ScriptCallRow>({
        { "chooseFolder", "chooseFolderWithTitle:startPath:", invoke<&I::chooseFolder>, keepsEventLoopRunning },
        { "chooseFile", "chooseFileWithTitle:startPath:patterns:", invoke<&I::chooseFile>, keepsEventLoopRunning },
        { "command", "commandWithPath:arguments:", invoke<&I::command> },
        { "isUnattended", "isUnattended", invoke<&I::isUnattended> },
        { "setExitStatus", "setExitStatus:withReason:", invoke<&I::setExitStatus> },
        { "setLanguage", "setLanguage:", invoke<&I::setLanguage> },
        { "language", "language", invoke<&I::language> },
        { "addDesktopEntry", "addDesktopEntry:", invoke<&I::addDesktopEntry> },
        { "recordInstalledItem", "recordInstalledItem:", invoke<&I::recordInstalledItem> },
        { "installedVersion", "installedVersion", invoke<&I::installedVersion> },
        { "uninstallInstalled", "uninstallInstalled", invoke<&I::uninstallInstalled> },
    });

    // Keeps the order of both inputs: with 51 and 11 rows, the first table fills slots 0 to 50 and
    // the second 51 to 61. The array is value-initialised first and then overwritten, so the row
    // type needs default values.
    template <typename Row, size_t First, size_t Second>
    constexpr std::array<Row, First + Second> joined(
        const std::array<Row, First>& first, const std::array<Row, Second>& second)
    {
        std::array<Row, First + Second> rows {};
        for (size_t index = 0; index < First; ++index)
            rows[index] = first[index];
        for (size_t index = 0; index < Second; ++index)
            rows[First + index] = second[index];
        return rows;
    }

    // Methods of the class that scripts never reach.
    constexpr auto installerHiddenSelectors = std::to_array<std::string_view>({
        "initWithName:andURL:",
        "load",
        "extensionName",
        "extensionURL",
        "view",
        "appDelegate",
        "setAppDelegate:",
        "webView:didClearWindowObject:forFrame:",
        "webView:didFinishLoadForFrame:",
        "webView:contextMenuItemsForElement:defaultMenuItems:",
        "webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:",
        "webView:dragDestinationActionMaskForDraggingInfo:",
        "webView:willPerformDragSourceAction:fromPoint:withPasteboard:",
        "webView:setFrame:",
        "webViewFrame:",
        "invokeUndefinedMethodFromWebScript:withArguments:",
        "extractionDidStart:",
        "extractionDidFail:",
        "extractionDidSucceed:",
        "extractionDidComplete:",
        "downloadDidBegin:",
        "download:didReceiveDataOfLength:",
        "download:didFailWithError:",
        "downloadDidFinish:",
        "download:didCreateDestination:",
    });

    // The page object's fields are all hidden.
    constexpr auto installerFields = std::to_array<ScriptFieldRow>({
        { "extensionName" },
        { "extensionURL" },
        { "view" },
        { "appDelegate" },
    });

    // The two call tables become one here, so scripts find both sets on the same object. With 62
    // calls and 25 hidden selectors the method table has 87 entries.
    constexpr auto installerTables
        = scriptClassTables(joined(installerCalls, foyerCalls), installerHiddenSelectors, installerFields);
    // The default-method flag is left out and stays false for this object, unlike the three
    // job-like classes below.
    const ScriptClass installerClass = installerTables.scriptClass("InstallerExtension");

    // Dictionaries: one method, entries reached only through it.
    constexpr auto dictionaryCalls = std::to_array<ScriptCallRow>({
        { "objectForKey", "objectForKey:", invoke<&Dictionary::objectForKey> },
    });
    // These have no handler, so a script can look up a key it knows but can't list the keys or
    // count them through this table.
    constexpr auto dictionaryHiddenSelectors = std::to_array<std::string_view>({ "count", "allKeys", "allValues" });

    // The empty array is spelled out because the field count is deduced from it; zero rows leave
    // the visible names empty.
    constexpr auto dictionaryTables
        = scriptClassTables(dictionaryCalls, dictionaryHiddenSelectors, std::array<ScriptFieldRow, 0> {});
    const ScriptClass dictionaryClass = dictionaryTables.scriptClass("Dictionary");

    // Fields: a getter, and for writable ones a setter, of the object's own class.
    template <auto Getter> ScriptValue get(const ShellObject& object)
    {
        // Matches const member functions without parameters, and the result must be something a
        // ScriptValue can be made from. As with invoke, the cast trusts that the row sits in the
        // table of the getter's own class.
        return [&]<typename Class, typename Result>(Result (Class::*getter)() const) {
            return ScriptValue((static_cast<const Class&>(object).*getter)());
        }(Getter);
    }
    // The value is passed on unconverted, so the setter itself decides what to do with a value of
    // an unexpected kind. It must return void and take a const ScriptValue&.
    template <auto Setter> void set(ShellObject& object, const ScriptValue& value)
    {
        [&]<typename Class>(
            void (Class::*setter)(const ScriptValue&)) { (static_cast<Class&>(object).*setter)(value); }(Setter);
    }

    // Extraction jobs.
    constexpr bool isVisible = true;
    // A page that calls the object itself as a function has the call logged.
    constexpr bool answersDefaultMethod = true;

    // Starting is the one thing a page can ask of a job; progress and outcome come back through
    // the callback fields below.
    constexpr auto archiveCalls = std::to_array<ScriptCallRow>({
        { "start", "start", invoke<&ArchiveObject::start> },
    });
    constexpr auto archiveHiddenSelectors = std::to_array<std::string_view>(
        { "initWithSource:andDestination:", "setDelegate:", "threadFunc:", "delegate" });
    // The callbacks can be read and assigned, while source and destination have no setter and so
    // can't be redirected through this table. Row order is the order scripts see, so a new field
    // at the end leaves the earlier positions alone.
    constexpr auto archiveFields = std::to_array<ScriptFieldRow>({
        { "source", get<&ArchiveObject::source>, nullptr, isVisible },
        { "destination", get<&ArchiveObject::destination>, nullptr, isVisible },
        { "onStart", get<&ArchiveObject::onStart>, set<&ArchiveObject::setOnStart>, isVisible },
        { "onFailure", get<&ArchiveObject::onFailure>, set<&ArchiveObject::setOnFailure>, isVisible },
        { "onSuccess", get<&ArchiveObject::onSuccess>, set<&ArchiveObject::setOnSuccess>, isVisible },
        { "onComplete", get<&ArchiveObject::onComplete>, set<&ArchiveObject::setOnComplete>, isVisible },
        { "delegate" },
        // Foyer's own.
        { "onProgress", get<&ArchiveObject::onProgress>, set<&ArchiveObject::setOnProgress>, isVisible },
    });

    constexpr auto archiveTables = scriptClassTables(archiveCalls, archiveHiddenSelectors, archiveFields);
    // The class name also selects the relay scripts, so a rename has to be matched wherever
    // relayScripts looks names up.
    const ScriptClass archiveClass = archiveTables.scriptClass("ArchiveObject", answersDefaultMethod);

    // Download objects. A stopped download is silent: "pause" and "cancel" drop what the page
    // has not heard yet.
    constexpr auto downloadCalls = std::to_array<ScriptCallRow>({
        { "start", "start", invoke<&DownloadObject::start> },
        { .scriptName = "pause",
            .selector = "pause",
            .handler = invoke<&DownloadObject::pause>,
            .silencesNotices = true },
        { "resume", "resume", invoke<&DownloadObject::resume> },
        { .scriptName = "cancel",
            .selector = "cancel",
            .handler = invoke<&DownloadObject::cancel>,
            .silencesNotices = true },
    });
    // The delegate callbacks belong to the native side; without a handler, a page can't announce a
    // download's end through them.
    constexpr auto downloadHiddenSelectors = std::to_array<std::string_view>({
        "initWithSource:andDestination:",
        "setDelegate:",
        "download:didReceiveDataOfLength:",
        "downloadDidBegin:",
        "downloadDidFinish:",
        "download:didFailWithError:",
    });
    // A plain function with a getter's signature can stand in a row beside the generated ones. Its
    // cast has the same condition: the object must be a DownloadObject.
    ScriptValue downloadLength(const ShellObject& object)
    {
        return ScriptValue(static_cast<const DownloadObject&>(object).length());
    }
    ScriptValue downloadReceivedLength(const ShellObject& object)
    {
        return ScriptValue(static_cast<const DownloadObject&>(object).receivedLength());
    }
    // Ten of the thirteen fields are visible. The last three have neither getter nor setter, so
    // they put a name in the field table and nothing more.
    constexpr auto downloadFields = std::to_array<ScriptFieldRow>({
        { "source", get<&DownloadObject::source>, nullptr, isVisible },
        { "destination", get<&DownloadObject::destination>, nullptr, isVisible },
        { "length", downloadLength, nullptr, isVisible },
        { "receivedLength", downloadReceivedLength, nullptr, isVisible },
        { "MIMEType", get<&DownloadObject::MIMEType>, nullptr, isVisible },
        { "onStart", get<&DownloadObject::onStart>, set<&DownloadObject::setOnStart>, isVisible },
        { "onData", get<&DownloadObject::onData>, set<&DownloadObject::setOnData>, isVisible },
        { "onFailure", get<&DownloadObject::onFailure>, set<&DownloadObject::setOnFailure>, isVisible },
        { "onSuccess", get<&DownloadObject::onSuccess>, set<&DownloadObject::setOnSuccess>, isVisible },
        { "onComplete", get<&DownloadObject::onComplete>, set<&DownloadObject::setOnComplete>, isVisible },
        { "delegate" },
        { "download" },
        { "resumeData" },
    });

    constexpr auto downloadTables = scriptClassTables(downloadCalls, downloadHiddenSelectors, downloadFields);
    const ScriptClass downloadClass = downloadTables.scriptClass("DownloadObject", answersDefaultMethod);

    // Command objects: Foyer's own.
    constexpr auto commandCalls = std::to_array<ScriptCallRow>({
        { "start", "start", invoke<&CommandObject::start> },
        { "cancel", "cancel", invoke<&CommandObject::cancel> },
    });
    // The trailing comma-free list still deduces an array of one, so the method table holds three
    // entries: two calls and this.
    constexpr auto commandHiddenSelectors = std::to_array<std::string_view>({ "setDelegate:" });
    ScriptValue commandElevated(const ShellObject& object)
    {
        return ScriptValue(static_cast<const CommandObject&>(object).elevated());
    }
    // Apart from the callbacks, "elevated" is the only field with a setter here; path and
    // arguments can be read but not replaced through the table.
    constexpr auto commandFields = std::to_array<ScriptFieldRow>({
        { "path", get<&CommandObject::path>, nullptr, isVisible },
        { "arguments", get<&CommandObject::arguments>, nullptr, isVisible },
        { "exitStatus", get<&CommandObject::exitStatus>, nullptr, isVisible },
        { "signal", get<&CommandObject::signal>, nullptr, isVisible },
        { "elevated", commandElevated, set<&CommandObject::setElevated>, isVisible },
        { "onOutput", get<&CommandObject::onOutput>, set<&CommandObject::setOnOutput>, isVisible },
        { "onComplete", get<&CommandObject::onComplete>, set<&CommandObject::setOnComplete>, isVisible },
        { "delegate" },
    });

    constexpr auto commandTables = scriptClassTables(commandCalls, commandHiddenSelectors, commandFields);
    const ScriptClass commandClass = commandTables.scriptClass("CommandObject", answersDefaultMethod);

}

// This and the similar accessors return the very objects that registerScriptClasses registers, so
// what a caller inspects is what the server was given.
const ScriptClass& commandObjectScriptClass() { return commandClass; }

const ScriptClass& downloadObjectScriptClass() { return downloadClass; }

const ScriptClass& archiveObjectScriptClass() { return archiveClass; }

// Covers Foyer's additions to the `installer` object only; additions elsewhere, such as
// "onProgress" on extraction jobs, aren't in it. The views point at string literals, so they
// outlast the returned vector.
std::vector<std::string_view> foyerOwnScriptNames()
{
    std::vector<std::string_view> names;
    for (auto& row : foyerCalls)
        names.push_back(row.scriptName);
    return names;
}

const ScriptClass& installerExtensionScriptClass() { return installerClass; }

const ScriptClass& dictionaryScriptClass() { return dictionaryClass; }

// A new class needs its line here as well as its tables, or the server is never told of it.
void registerScriptClasses()
{
    auto& server = BridgeServer::shared();
    server.registerScriptClass(installerClass);
    server.registerScriptClass(dictionaryClass);
    server.registerScriptClass(archiveClass);
    server.registerScriptClass(downloadClass);
    server.registerScriptClass(commandClass);
}

}
