#include "Installer/ScriptExposure.h"

#include "Installer/ArchiveObject.h"
#include "Installer/CommandObject.h"
#include "Installer/Dictionary.h"
#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"
#include "platform/web/BridgeServer.h"
#include <array>
#include <utility>

namespace Foyer {

namespace {

    // Script arguments as the methods take them. A missing argument is null; a value of another
    // kind is converted the way a page author would expect, never refused.
    template<typename T> T argument(const ScriptCall&, size_t);

    template<> const ScriptValue& argument<const ScriptValue&>(const ScriptCall& call, size_t index)
    {
        static const ScriptValue missing;
        return index < call.arguments.size() ? call.arguments[index] : missing;
    }

    template<> std::string argument<std::string>(const ScriptCall& call, size_t index)
    {
        auto& value = argument<const ScriptValue&>(call, index);
        if (value.isNull())
            return {};
        return value.isString() ? *value.string() : value.toDisplayString();
    }

    template<> bool argument<bool>(const ScriptCall& call, size_t index)
    {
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

    template<typename Argument> using Stored = std::conditional_t<std::is_same_v<std::decay_t<Argument>, ScriptValue>, const ScriptValue&, std::decay_t<Argument>>;

    template<typename Class, typename Result, typename... Arguments, size_t... Index>
    ScriptValue callWith(Class& self, Result (Class::*method)(Arguments...), const ScriptCall& call, std::index_sequence<Index...>)
    {
        if constexpr (std::is_void_v<Result>) {
            (self.*method)(argument<Stored<Arguments>>(call, Index)...);
            return ScriptValue(ScriptUndefined {});
        } else
            return ScriptValue((self.*method)(argument<Stored<Arguments>>(call, Index)...));
    }

    template<auto Method> ScriptValue invoke(ShellObject& object, const ScriptCall& call)
    {
        return [&]<typename Class, typename Result, typename... Arguments>(Result (Class::*method)(Arguments...)) {
            return callWith(static_cast<Class&>(object), method, call, std::index_sequence_for<Arguments...> {});
        }(Method);
    }

    struct ScriptCallRow {
        std::string_view scriptName;
        std::string_view selector;
        ScriptMethodHandler handler;
        bool keepsEventLoopRunning { false };
    };

    constexpr bool keepsEventLoopRunning = true;

    using I = InstallerExtension;

    // The `installer` object: its script name table, in this order.
    constexpr ScriptCallRow installerCalls[] = {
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
        { "terminateApplicationByBundleId", "terminateApplicationByBundleId:", invoke<&I::terminateApplicationByBundleId> },
    };
    static_assert(std::size(installerCalls) == 51);

    // Foyer's own calls on the `installer` object, in a table of their own so each table reads
    // alone: the one above stays as page authors everywhere know it.
    constexpr ScriptCallRow foyerCalls[] = {
        { "chooseFolder", "chooseFolderWithTitle:startPath:", invoke<&I::chooseFolder>, keepsEventLoopRunning },
        { "chooseFile", "chooseFileWithTitle:startPath:patterns:", invoke<&I::chooseFile>, keepsEventLoopRunning },
        { "command", "commandWithPath:arguments:", invoke<&I::command> },
    };

    // Methods of the class that scripts never reach.
    constexpr std::string_view installerHiddenSelectors[] = {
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
    };

    template<size_t Count, typename Transform> constexpr auto mapCalls(const ScriptCallRow (&rows)[Count], Transform transform)
    {
        using Element = decltype(transform(rows[0]));
        std::array<Element, Count> result {};
        for (size_t i = 0; i < Count; ++i)
            result[i] = transform(rows[i]);
        return result;
    }

    template<typename Element, size_t First, size_t Second>
    constexpr std::array<Element, First + Second> joined(const std::array<Element, First>& first, const std::array<Element, Second>& second)
    {
        std::array<Element, First + Second> result {};
        for (size_t i = 0; i < First; ++i)
            result[i] = first[i];
        for (size_t i = 0; i < Second; ++i)
            result[First + i] = second[i];
        return result;
    }

    constexpr auto scriptNameOf = [](const ScriptCallRow& row) { return ScriptNameRow { row.selector, row.scriptName }; };
    constexpr auto selectorOf = [](const ScriptCallRow& row) { return row.selector; };
    constexpr auto installerScriptNames = joined(mapCalls(installerCalls, scriptNameOf), mapCalls(foyerCalls, scriptNameOf));
    constexpr auto installerSelectorAllowList = joined(mapCalls(installerCalls, selectorOf), mapCalls(foyerCalls, selectorOf));
    constexpr auto installerMethods = [] {
        std::array<ScriptMethod, std::size(installerCalls) + std::size(foyerCalls) + std::size(installerHiddenSelectors)> methods {};
        size_t index = 0;
        for (auto& row : installerCalls)
            methods[index++] = { row.selector, row.handler, row.keepsEventLoopRunning };
        for (auto& row : foyerCalls)
            methods[index++] = { row.selector, row.handler, row.keepsEventLoopRunning };
        for (auto selector : installerHiddenSelectors)
            methods[index++] = { selector, nullptr, false };
        return methods;
    }();

    // The page object's fields are all hidden.
    constexpr ScriptField installerFields[] = {
        { "extensionName", nullptr, nullptr },
        { "extensionURL", nullptr, nullptr },
        { "view", nullptr, nullptr },
        { "appDelegate", nullptr, nullptr },
    };

    const ScriptClass installerClass {
        "InstallerExtension",
        installerMethods,
        installerScriptNames,
        installerSelectorAllowList,
        installerFields,
        {},
        {},
        false,
    };

    // Dictionaries: one method, entries reached only through it.
    constexpr ScriptCallRow dictionaryCalls[] = {
        { "objectForKey", "objectForKey:", invoke<&Dictionary::objectForKey> },
    };
    constexpr auto dictionaryScriptNames = mapCalls(dictionaryCalls, [](const ScriptCallRow& row) { return ScriptNameRow { row.selector, row.scriptName }; });
    constexpr auto dictionarySelectorAllowList = mapCalls(dictionaryCalls, [](const ScriptCallRow& row) { return row.selector; });
    constexpr ScriptMethod dictionaryMethods[] = {
        { "objectForKey:", invoke<&Dictionary::objectForKey>, false },
        { "count", nullptr, false },
        { "allKeys", nullptr, false },
        { "allValues", nullptr, false },
    };

    const ScriptClass dictionaryClass {
        "Dictionary",
        dictionaryMethods,
        dictionaryScriptNames,
        dictionarySelectorAllowList,
        {},
        {},
        {},
        false,
    };

    // Fields: a getter, and for writable ones a setter, of the object's own class.
    template<auto Getter> ScriptValue get(const ShellObject& object)
    {
        return [&]<typename Class, typename Result>(Result (Class::*getter)() const) {
            return ScriptValue((static_cast<const Class&>(object).*getter)());
        }(Getter);
    }
    template<auto Setter> void set(ShellObject& object, const ScriptValue& value)
    {
        [&]<typename Class>(void (Class::*setter)(const ScriptValue&)) { (static_cast<Class&>(object).*setter)(value); }(Setter);
    }

    // Extraction jobs.

    constexpr ScriptCallRow archiveCalls[] = {
        { "start", "start", invoke<&ArchiveObject::start> },
    };
    constexpr auto archiveScriptNames = mapCalls(archiveCalls, [](const ScriptCallRow& row) { return ScriptNameRow { row.selector, row.scriptName }; });
    constexpr auto archiveSelectorAllowList = mapCalls(archiveCalls, [](const ScriptCallRow& row) { return row.selector; });
    constexpr ScriptMethod archiveMethods[] = {
        { "start", invoke<&ArchiveObject::start>, false },
        { "initWithSource:andDestination:", nullptr, false },
        { "setDelegate:", nullptr, false },
        { "threadFunc:", nullptr, false },
        { "delegate", nullptr, false },
    };
    const ScriptField archiveFields[] = {
        { "source", get<&ArchiveObject::source>, nullptr },
        { "destination", get<&ArchiveObject::destination>, nullptr },
        { "onStart", get<&ArchiveObject::onStart>, set<&ArchiveObject::setOnStart> },
        { "onFailure", get<&ArchiveObject::onFailure>, set<&ArchiveObject::setOnFailure> },
        { "onSuccess", get<&ArchiveObject::onSuccess>, set<&ArchiveObject::setOnSuccess> },
        { "onComplete", get<&ArchiveObject::onComplete>, set<&ArchiveObject::setOnComplete> },
        { "delegate", nullptr, nullptr },
        // Foyer's own.
        { "onProgress", get<&ArchiveObject::onProgress>, set<&ArchiveObject::setOnProgress> },
    };
    constexpr std::string_view archiveVisibleFields[] = { "source", "destination", "onStart", "onFailure", "onSuccess", "onComplete", "onProgress" };

    const ScriptClass archiveClass {
        "ArchiveObject",
        archiveMethods,
        archiveScriptNames,
        archiveSelectorAllowList,
        archiveFields,
        archiveVisibleFields,
        archiveVisibleFields,
        true,
    };

    // Download objects.
    constexpr ScriptCallRow downloadCalls[] = {
        { "start", "start", invoke<&DownloadObject::start> },
        { "pause", "pause", invoke<&DownloadObject::pause> },
        { "resume", "resume", invoke<&DownloadObject::resume> },
        { "cancel", "cancel", invoke<&DownloadObject::cancel> },
    };
    constexpr auto downloadScriptNames = mapCalls(downloadCalls, [](const ScriptCallRow& row) { return ScriptNameRow { row.selector, row.scriptName }; });
    constexpr auto downloadSelectorAllowList = mapCalls(downloadCalls, [](const ScriptCallRow& row) { return row.selector; });
    // A stopped download is silent: "pause" and "cancel" drop what the page has not heard yet.
    constexpr bool silencesNotices = true;
    constexpr ScriptMethod downloadMethods[] = {
        { "start", invoke<&DownloadObject::start>, false },
        { "pause", invoke<&DownloadObject::pause>, false, silencesNotices },
        { "resume", invoke<&DownloadObject::resume>, false },
        { "cancel", invoke<&DownloadObject::cancel>, false, silencesNotices },
        { "initWithSource:andDestination:", nullptr, false },
        { "setDelegate:", nullptr, false },
        { "download:didReceiveDataOfLength:", nullptr, false },
        { "downloadDidBegin:", nullptr, false },
        { "downloadDidFinish:", nullptr, false },
        { "download:didFailWithError:", nullptr, false },
    };
    ScriptValue downloadLength(const ShellObject& object) { return ScriptValue(static_cast<const DownloadObject&>(object).length()); }
    ScriptValue downloadReceivedLength(const ShellObject& object) { return ScriptValue(static_cast<const DownloadObject&>(object).receivedLength()); }
    const ScriptField downloadFields[] = {
        { "source", get<&DownloadObject::source>, nullptr },
        { "destination", get<&DownloadObject::destination>, nullptr },
        { "length", downloadLength, nullptr },
        { "receivedLength", downloadReceivedLength, nullptr },
        { "MIMEType", get<&DownloadObject::MIMEType>, nullptr },
        { "onStart", get<&DownloadObject::onStart>, set<&DownloadObject::setOnStart> },
        { "onData", get<&DownloadObject::onData>, set<&DownloadObject::setOnData> },
        { "onFailure", get<&DownloadObject::onFailure>, set<&DownloadObject::setOnFailure> },
        { "onSuccess", get<&DownloadObject::onSuccess>, set<&DownloadObject::setOnSuccess> },
        { "onComplete", get<&DownloadObject::onComplete>, set<&DownloadObject::setOnComplete> },
        { "delegate", nullptr, nullptr },
        { "download", nullptr, nullptr },
        { "resumeData", nullptr, nullptr },
    };
    constexpr std::string_view downloadVisibleFields[] = { "source", "destination", "length", "receivedLength", "MIMEType",
        "onStart", "onData", "onFailure", "onSuccess", "onComplete" };

    const ScriptClass downloadClass {
        "DownloadObject",
        downloadMethods,
        downloadScriptNames,
        downloadSelectorAllowList,
        downloadFields,
        downloadVisibleFields,
        downloadVisibleFields,
        true,
    };

    // Command objects: Foyer's own.
    constexpr ScriptCallRow commandCalls[] = {
        { "start", "start", invoke<&CommandObject::start> },
        { "cancel", "cancel", invoke<&CommandObject::cancel> },
    };
    constexpr auto commandScriptNames = mapCalls(commandCalls, [](const ScriptCallRow& row) { return ScriptNameRow { row.selector, row.scriptName }; });
    constexpr auto commandSelectorAllowList = mapCalls(commandCalls, [](const ScriptCallRow& row) { return row.selector; });
    constexpr ScriptMethod commandMethods[] = {
        { "start", invoke<&CommandObject::start>, false },
        { "cancel", invoke<&CommandObject::cancel>, false },
        { "setDelegate:", nullptr, false },
    };
    ScriptValue commandElevated(const ShellObject& object) { return ScriptValue(static_cast<const CommandObject&>(object).elevated()); }
    const ScriptField commandFields[] = {
        { "path", get<&CommandObject::path>, nullptr },
        { "arguments", get<&CommandObject::arguments>, nullptr },
        { "exitStatus", get<&CommandObject::exitStatus>, nullptr },
        { "elevated", commandElevated, set<&CommandObject::setElevated> },
        { "onOutput", get<&CommandObject::onOutput>, set<&CommandObject::setOnOutput> },
        { "onComplete", get<&CommandObject::onComplete>, set<&CommandObject::setOnComplete> },
        { "delegate", nullptr, nullptr },
    };
    constexpr std::string_view commandVisibleFields[] = { "path", "arguments", "exitStatus", "elevated", "onOutput", "onComplete" };

    const ScriptClass commandClass {
        "CommandObject",
        commandMethods,
        commandScriptNames,
        commandSelectorAllowList,
        commandFields,
        commandVisibleFields,
        commandVisibleFields,
        true,
    };

}

const ScriptClass& commandObjectScriptClass()
{
    return commandClass;
}

const ScriptClass& downloadObjectScriptClass()
{
    return downloadClass;
}

const ScriptClass& archiveObjectScriptClass()
{
    return archiveClass;
}

std::vector<std::string_view> foyerInstallerScriptNames()
{
    std::vector<std::string_view> names;
    for (auto& row : foyerCalls)
        names.push_back(row.scriptName);
    return names;
}

const ScriptClass& installerExtensionScriptClass()
{
    return installerClass;
}

const ScriptClass& dictionaryScriptClass()
{
    return dictionaryClass;
}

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
