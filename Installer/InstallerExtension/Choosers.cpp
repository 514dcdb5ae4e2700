#include "Installer/InstallerExtension.h"
#include "Installer/PageArray.h"
#include "platform/desktop/FileChooser.h"
#include "platform/desktop/Log.h"

namespace Foyer {

namespace {

    ScriptValue answerOf(std::optional<std::string> path)
    {
        return path ? ScriptValue(std::move(*path)) : ScriptValue(nullptr);
    }

}

ScriptValue InstallerExtension::chooseFolder(const std::string& title, const std::string& startPath)
{
    FileChooser chooser(FileChooser::Kind::Folder, title);
    chooser.setStartPath(startPath);
    return answerOf(chooser.runModal());
}

ScriptValue InstallerExtension::chooseFile(
    const std::string& title, const std::string& startPath, const ScriptValue& patterns)
{
    std::string failure;
    auto globs = stringsOfPageArray(patterns, failure);
    if (!globs) {
        // A filter with some of its patterns missing would offer files the page did not mean.
        systemLog("chooseFile: has failed: " + failure);
        return ScriptValue(nullptr);
    }
    FileChooser chooser(FileChooser::Kind::File, title);
    chooser.setStartPath(startPath);
    chooser.setPatterns(std::move(*globs));
    return answerOf(chooser.runModal());
}

}
