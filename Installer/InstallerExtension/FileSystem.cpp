#include "Installer/Dictionary.h"
#include "Installer/InstallerExtension.h"
#include "Installer/ReceiptRecorder.h"
#include "Installer/StringArgument.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include <cerrno>
#include <glib.h>

namespace Foyer {

int InstallerExtension::createDirectoryAtPath(const StringArgument& path)
{
    std::string error;
    auto& receipt = ReceiptRecorder::shared();
    auto missing = ReceiptRecorder::missingDirectories(path);
    if (FileManager::createDirectory(path, &error)) {
        for (auto& directory : missing)
            receipt.record(directory, ItemKind::Directory);
        return 1;
    }
    systemLog("createDirectoryAtPath: " + path.logged() + ", has failed: " + error);
    return 0;
}

int InstallerExtension::itemExistsAtPath(const std::string& path) { return FileManager::itemExists(path); }

// Existence only, a directory included: what pages written for this call expect.
int InstallerExtension::itemIsFileAtPath(const std::string& path) { return FileManager::itemExists(path); }

int InstallerExtension::itemIsDirectoryAtPath(const std::string& path) { return FileManager::itemIsDirectory(path); }

int InstallerExtension::copyItemAtPath(const StringArgument& source, const StringArgument& destination)
{
    std::string error;
    // With nothing to copy, removing the destination first would only lose it.
    if (!FileManager::entryExists(source, &error)) {
        systemLog("copyItemAtPath:" + source.logged() + " toPath:" + destination.logged() + " has failed: " + error);
        return 0;
    }
    // Replacing the destination would remove the source with it (the same item, or a directory
    // that holds it), and a copy into the source's own tree would remove part of the source and
    // then fail: refuse before anything is lost.
    if (FileManager::itemContains(destination, source) || FileManager::itemContains(source, destination)) {
        systemLog("copyItemAtPath:" + source.logged() + " toPath:" + destination.logged()
            + " has failed: " + g_strerror(EINVAL));
        return 0;
    }
    bool replaces = ReceiptRecorder::shared().replacesSomething(destination);
    // Its failure is logged there; the copy is tried all the same and says why it failed.
    if (FileManager::itemExists(destination))
        removeItemAtPath(destination);
    if (FileManager::copyItem(source, destination, &error)) {
        ReceiptRecorder::shared().recordTree(destination, replaces);
        return 1;
    }
    systemLog("copyItemAtPath:" + source.logged() + " toPath:" + destination.logged() + " has failed: " + error);
    return 0;
}

int InstallerExtension::moveItemAtPath(const StringArgument& source, const StringArgument& destination)
{
    std::string error;
    // Never onto an existing destination: what lands there replaces nothing.
    if (FileManager::moveItem(source, destination, &error)) {
        ReceiptRecorder::shared().forget(source);
        ReceiptRecorder::shared().recordTree(destination, false);
        return 1;
    }
    systemLog("moveItemAtPath:" + source.logged() + " toPath:" + destination.logged() + " has failed: " + error);
    return 0;
}

int InstallerExtension::removeItemAtPath(const StringArgument& path)
{
    std::string error;
    if (FileManager::removeItem(path, &error)) {
        ReceiptRecorder::shared().forget(path);
        return 1;
    }
    systemLog("removeItemAtPath:" + path.logged() + " has failed: " + error);
    return 0;
}

int InstallerExtension::symlinkItemAtPath(const StringArgument& path, const StringArgument& destination)
{
    std::string error;
    bool replaces = ReceiptRecorder::shared().replacesSomething(path);
    if (FileManager::createSymbolicLink(path, destination, &error)) {
        ReceiptRecorder::shared().record(path, ItemKind::Link, replaces);
        return 1;
    }
    systemLog("symlinkItemAtPath:" + path.logged() + " toPath:" + destination.logged() + " has failed: " + error);
    return 0;
}

ScriptValue InstallerExtension::attributesOfItemAtPath(const StringArgument& path)
{
    std::string error;
    auto attributes = FileManager::attributesOfFileSystem(path, &error);
    if (!attributes) {
        systemLog("attributesOfItemAtPath: " + path.logged() + " has failed: " + error);
        return {};
    }
    return ScriptValue(Dictionary::fromPropertyList(std::move(*attributes)));
}

ScriptValue InstallerExtension::contentsAtPath(const StringArgument& path)
{
    std::string error;
    auto contents = FileManager::contentsOfFile(path, &error);
    if (!contents) {
        systemLog("contentsAtPath:" + path.logged() + " has failed: " + error);
        return {};
    }
    return ScriptValue(std::move(*contents));
}

ScriptValue InstallerExtension::plistAtPath(const StringArgument& path)
{
    auto dictionary = readPropertyListDictionary(path);
    if (!dictionary) {
        systemLog("plistAtPath:" + path.logged() + " has failed");
        return {};
    }
    return ScriptValue(Dictionary::fromPropertyList(std::move(*dictionary)));
}

int InstallerExtension::showItemAtPath(const std::string& path)
{
    if (!FileManager::itemExists(path))
        return 0;
    // Whatever the desktop makes of it, the item is there: true.
    FileManager::revealItem(path);
    return 1;
}

int InstallerExtension::writeString(const std::string& text, const StringArgument& path)
{
    std::string error;
    bool replaces = ReceiptRecorder::shared().replacesSomething(path);
    if (FileManager::writeString(text, path, &error)) {
        ReceiptRecorder::shared().recordWritten(path, text, replaces);
        return 1;
    }
    systemLog("writeString:toFile:" + path.logged() + " has failed: " + error);
    return 0;
}

}
