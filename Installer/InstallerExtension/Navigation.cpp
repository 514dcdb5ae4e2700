#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "platform/desktop/Log.h"
#include "platform/desktop/Window.h"
#include <cstring>
#include <glib.h>
#include <optional>

namespace Foyer {

namespace {

    // The shown extension is whichever page's view is the window's content; nothing else records it.
    std::optional<size_t> shownIndex(AppDelegate& delegate)
    {
        auto& extensions = delegate.extensions();
        auto* content = delegate.window().contentView();
        for (size_t index = 0; index < extensions.size(); ++index) {
            if (&extensions[index]->view() == content)
                return index;
        }
        return std::nullopt;
    }

    std::optional<size_t> indexOf(AppDelegate& delegate, const InstallerExtension& extension)
    {
        auto& extensions = delegate.extensions();
        for (size_t index = 0; index < extensions.size(); ++index) {
            if (extensions[index].get() == &extension)
                return index;
        }
        return std::nullopt;
    }

    // Names compare as whole, case-sensitive strings with canonically equivalent forms equal.
    bool namesAreEqual(const std::string& first, const std::string& second)
    {
        if (first == second)
            return true;
        char* a = g_utf8_normalize(first.c_str(), static_cast<gssize>(first.size()), G_NORMALIZE_NFD);
        char* b = g_utf8_normalize(second.c_str(), static_cast<gssize>(second.size()), G_NORMALIZE_NFD);
        bool isEqual = a && b && !strcmp(a, b);
        g_free(a);
        g_free(b);
        return isEqual;
    }

}

void InstallerExtension::forward()
{
    auto& delegate = *m_appDelegate;
    auto shown = shownIndex(delegate);
    if (!shown)
        return;
    auto& extensions = delegate.extensions();
    if (*shown + 1 >= extensions.size()) {
        systemLog("Failed to go forward, no plugins left");
        return;
    }
    // Held for the whole move: listeners run inside it.
    auto leaving = extensions[*shown];
    auto entering = extensions[*shown + 1];
    leaving->sendLifecycleEvent("pluginHide");
    delegate.window().setContentView(&entering->view());
    entering->sendLifecycleEvent("pluginShow");
}

void InstallerExtension::back()
{
    auto& delegate = *m_appDelegate;
    auto shown = shownIndex(delegate);
    if (!shown)
        return;
    if (!*shown) {
        systemLog("Failed to go back, no plugins left");
        return;
    }
    auto& extensions = delegate.extensions();
    auto leaving = extensions[*shown];
    auto entering = extensions[*shown - 1];
    leaving->sendLifecycleEvent("pluginHide");
    // The entering page hears of it while the leaving one is still in the window.
    entering->sendLifecycleEvent("pluginShow");
    delegate.window().setContentView(&entering->view());
}

void InstallerExtension::goTo(const std::string& name)
{
    auto& delegate = *m_appDelegate;
    if (delegate.window().contentView() != m_view.get()) {
        systemLog("Only the currently displayed extension is allowed to move to another extension");
        return;
    }
    if (name.empty() || namesAreEqual(name, m_extensionName))
        return;
    for (auto& extension : delegate.extensions()) {
        if (!namesAreEqual(extension->extensionName(), name))
            continue;
        auto entering = extension;
        sendLifecycleEvent("pluginHide");
        delegate.window().setContentView(&entering->view());
        entering->sendLifecycleEvent("pluginShow");
        return;
    }
}

int InstallerExtension::canGoForward()
{
    auto index = indexOf(*m_appDelegate, *this);
    return index && *index + 1 < m_appDelegate->extensions().size();
}

int InstallerExtension::canGoBack()
{
    auto index = indexOf(*m_appDelegate, *this);
    return index && *index > 0;
}

std::string InstallerExtension::visibleExtension()
{
    // Before any page is shown the window has no frame to name.
    auto* content = m_appDelegate->window().contentView();
    return content ? content->frameName() : std::string();
}

void InstallerExtension::quit()
{
    m_appDelegate->quit();
}

void InstallerExtension::quitWithConfirm()
{
    m_appDelegate->quitWithConfirm();
}

}
