#include "Installer/Dictionary.h"
#include "Installer/InstallerExtension.h"
#include "Installer/ReceiptRecorder.h"
#include "platform/foundation/Log.h"

namespace Foyer {

// Foyer's own calls: what an install made outlives the run, so a later installer can upgrade
// it without leftovers and a user can remove it.

bool InstallerExtension::recordInstalledItem(const StringArgument& path)
{
    auto& receipt = ReceiptRecorder::shared();
    if (receipt.recordTree(path, false))
        return true;
    systemLog("recordInstalledItem: " + path.logged()
        + (receipt.isRecording() ? " is not there, or not outside the temporary directory"
                                 : " not recorded: the bundle has no CFBundleIdentifier"));
    return false;
}

ScriptValue InstallerExtension::installedVersion()
{
    auto& installed = ReceiptRecorder::shared().installed();
    if (!installed)
        return ScriptValue(nullptr);
    return ScriptValue(std::make_shared<Dictionary>(Dictionary::Entries {
        { "version", ScriptValue(installed->version) },
        { "date", ScriptValue(installed->finished.value_or(installed->updated)) },
        { "complete", ScriptValue(installed->complete) },
        { "items", ScriptValue(static_cast<uint64_t>(installed->items.size())) },
    }));
}

bool InstallerExtension::uninstallInstalled() { return ReceiptRecorder::shared().uninstallInstalled(); }

}
