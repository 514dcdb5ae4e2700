#include "Installer/Dictionary.h"
#include "Installer/InstallerExtension.h"
#include "platform/desktop/Log.h"
#include "platform/foundation/FileManager.h"
#include <cerrno>
#include <glib.h>

namespace Foyer {

int InstallerExtension::createDirectoryAtPath(const std::string& path)
{
    std::string error;
    if (FileManager::createDirectory(path, &error))
        return 1;
    systemLog("createDirectoryAtPath: " + path + ", has failed: " + error);
    return 0;
}

int InstallerExtension::itemExistsAtPath(const std::string& path) { return FileManager::itemExists(path); }

// Existence only, a directory included: what pages written for this call expect.
int InstallerExtension::itemIsFileAtPath(const std::string& path) { return FileManager::itemExists(path); }

int InstallerExtension::itemIsDirectoryAtPath(const std::string& path) { return FileManager::itemIsDirectory(path); }

int InstallerExtension::copyItemAtPath(const std::string& source, const std::string& destination)
{
    std::string error;
    // With nothing to copy, removing the destination first would only lose it.
    if (!FileManager::entryExists(source, &error)) {
        systemLog("copyItemAtPath:" + source + " toPath:" + destination + " has failed: " + error);
        return 0;
    }
    if (FileManager::itemExists(destination)) {
        // Replacing the destination would remove the source with it (the same item, or a
        // directory that holds it): refuse before anything is lost.
        if (FileManager::itemContains(destination, source)) {
            systemLog("copyItemAtPath:" + source + " toPath:" + destination + " has failed: " + g_strerror(EINVAL));
            return 0;
        }
        // Its failure is logged there; the copy is tried all the same and says why it failed.
        removeItemAtPath(destination);
    }
    if (FileManager::copyItem(source, destination, &error))
        return 1;
    systemLog("copyItemAtPath:" + source + " toPath:" + destination + " has failed: " + error);
    return 0;
}

int InstallerExtension::moveItemAtPath(const std::string& source, const std::string& destination)
{
    std::string error;
    if (FileManager::moveItem(source, destination, &error))
        return 1;
    systemLog("moveItemAtPath:" + source + " toPath:" + destination + " has failed: " + error);
    return 0;
}

int InstallerExtension::removeItemAtPath(const std::string& path)
{
    std::string error;
    if (FileManager::removeItem(path, &error))
        return 1;
    systemLog("removeItemAtPath:" + path + " has failed: " + error);
    return 0;
}

int InstallerExtension::symlinkItemAtPath(const std::string& path, const std::string& destination)
{
    std::string error;
    if (FileManager::createSymbolicLink(path, destination, &error))
        return 1;
    systemLog("symlinkItemAtPath:" + path + " toPath:" + destination + " has failed: " + error);
    return 0;
}

ScriptValue InstallerExtension::attributesOfItemAtPath(const std::string& path)
{
    std::string error;
    auto attributes = FileManager::attributesOfFileSystem(path, &error);
    if (!attributes) {
        systemLog("attributesOfItemAtPath: " + path + " has failed: " + error);
        return {};
    }
    return ScriptValue(Dictionary::fromPropertyList(*attributes));
}

ScriptValue InstallerExtension::contentsAtPath(const std::string& path)
{
    std::string error;
    auto contents = FileManager::contentsOfFile(path, &error);
    if (!contents) {
        systemLog("contentsAtPath:" + path + " has failed: " + error);
        return {};
    }
    return ScriptValue(std::move(*contents));
}

ScriptValue InstallerExtension::plistAtPath(const std::string& path)
{
    auto dictionary = readPropertyListDictionary(path);
    if (!dictionary) {
        systemLog("plistAtPath:" + path + " has failed");
        return {};
    }
    return ScriptValue(Dictionary::fromPropertyList(*dictionary));
}

int InstallerExtension::showItemAtPath(const std::string& path)
{
    if (!FileManager::itemExists(path))
        return 0;
    // Whatever the desktop makes of it, the item is there: true.
    FileManager::revealItem(path);
    return 1;
}

int InstallerExtension::writeString(const std::string& text, const std::string& path)
{
    std::string error;
    if (FileManager::writeString(text, path, &error))
        return 1;
    systemLog("writeString:toFile:" + path + " has failed: " + error);
    return 0;
}

}
