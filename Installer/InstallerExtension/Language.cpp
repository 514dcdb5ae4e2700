#include "Installer/AppDelegate.h"
#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Translation.h"

namespace Foyer {

namespace {

    constexpr std::string_view languageChangedEvent = "languageChanged";

    // Every page, the hidden ones too, so that each shows the new language when it is shown. Only a
    // page's own documents hear it, not a remote one it went to; in a function, so that the page's
    // own globals stay as they are.
    void tellEveryPage(const std::string& code)
    {
        std::string script = "(function () { if (location.protocol === 'file:') {"
            + EventScript(languageChangedEvent).string("language", code).script() + "} })();";
        for (auto& extension : AppDelegate::shared().extensions())
            extension->view().evaluateScript(script, "foyer:languageChanged", [](std::optional<std::string>) {});
    }

}

std::string InstallerExtension::currentLanguage()
{
    if (auto chosen = Translation::shared().chosenLanguage())
        return *chosen;
    const Bundle& bundle = Bundle::mainBundle();
    return Translation::systemLanguage(bundle.localeDirectories(), Bundle::textDomain);
}

bool InstallerExtension::chooseLanguage(const std::string& code, const std::string& chooser)
{
    std::string current = currentLanguage();
    if (!catalogueNames(code)) {
        systemLog("Language: " + chooser + " chose something that is not a language code; the shell's texts stay in "
            + current);
        return false;
    }
    const Bundle& bundle = Bundle::mainBundle();
    if (!Translation::shared().choose(code, bundle.localeDirectories(), Bundle::textDomain)) {
        systemLog("Language: " + chooser + " chose " + code + ", which the shell has no translation for; its texts "
            + "stay in " + current);
        return false;
    }
    if (code == current)
        return true;
    systemLog("Language: " + chooser + " chose " + code + " for the shell's texts");
    tellEveryPage(code);
    return true;
}

bool InstallerExtension::setLanguage(const ScriptValue& code)
{
    const std::string* text = code.string();
    if (!text) {
        systemLog("setLanguage: takes a language code, such as \"de\" or \"pt-BR\"");
        return false;
    }
    if (!chooseLanguage(*text, m_extensionName))
        return false;
    // An answers file recorded from this run chooses the same for the unattended ones.
    runObserver().recordLanguage(*text);
    return true;
}

std::string InstallerExtension::language() { return currentLanguage(); }

}
