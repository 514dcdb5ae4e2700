#include "Installer/InstallerExtension.h"
#include "Installer/PageArray.h"
#include "Installer/RunObserver.h"
#include "platform/desktop/FileChooser.h"
#include "platform/foundation/Log.h"

namespace Foyer {

namespace {

    ScriptValue answerOf(std::optional<std::string> path)
    {
        return path ? ScriptValue(std::move(*path)) : ScriptValue(nullptr);
    }

    // Nobody to ask in an unattended run: the answers file's path, else a cancel. A person's
    // choice goes into the report as the other dialogs' answers do.
    ScriptValue choose(
        RunObserver& run, FileChooser& chooser, DialogKind kind, const std::string& page, const std::string& title)
    {
        if (run.isUnattended())
            return answerOf(run.chooserPath(kind, page, title));
        auto path = chooser.runModal();
        run.recordAnswer(kind, page, title, "", path.value_or("Cancel"));
        return answerOf(std::move(path));
    }

}

ScriptValue InstallerExtension::chooseFolder(const std::string& title, const std::string& startPath)
{
    FileChooser chooser(FileChooser::Kind::Folder, title);
    chooser.setStartPath(startPath);
    return choose(m_run, chooser, DialogKind::ChooseFolder, m_extensionName, title);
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
    return choose(m_run, chooser, DialogKind::ChooseFile, m_extensionName, title);
}

}
