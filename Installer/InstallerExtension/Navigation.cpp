#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Log.h"
#include <cstring>
#include <glib.h>
#include <optional>

namespace Foyer {

namespace {

    // Compares addresses, not names, so two extensions with the same name keep separate places.
    // None when the extension is not in the list.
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
        GCharPtr a(g_utf8_normalize(first.c_str(), static_cast<gssize>(first.size()), G_NORMALIZE_NFD));
        GCharPtr b(g_utf8_normalize(second.c_str(), static_cast<gssize>(second.size()), G_NORMALIZE_NFD));
        return a && b && !strcmp(a.get(), b.get());
    }

}

void InstallerExtension::forward()
{
    auto& stack = m_appDelegate->stack();
    auto shown = stack.shown();
    if (!shown)
        return;
    // With three pages and index 2 shown, 3 >= 3 ends it here.
    if (*shown + 1 >= stack.count())
        return systemLog("Failed to go forward, no plugins left");
    stack.moveTo(*shown + 1, ExtensionStack::Order::HideFirst);
}

void InstallerExtension::back()
{
    auto& stack = m_appDelegate->stack();
    auto shown = stack.shown();
    if (!shown)
        return;
    if (!*shown)
        return systemLog("Failed to go back, no plugins left");
    // The entering page hears of it while the leaving one is still in the window.
    stack.moveTo(*shown - 1, ExtensionStack::Order::ShowFirst);
}

void InstallerExtension::goTo(const std::string& name)
{
    auto& stack = m_appDelegate->stack();
    auto index = indexOf(*m_appDelegate, *this);
    // Before the first page is shown the stack's side is empty and differs from a found index, so
    // that call is refused too.
    if (!index || stack.shown() != index)
        return systemLog("Only the currently displayed extension is allowed to move to another extension");
    if (name.empty() || namesAreEqual(name, m_extensionName))
        return;
    auto& extensions = m_appDelegate->extensions();
    // The first match in list order wins; a name that matches none leaves the shown page as it is,
    // without a log line.
    for (size_t entering = 0; entering < extensions.size(); ++entering) {
        if (namesAreEqual(extensions[entering]->extensionName(), name))
            return stack.moveTo(entering, ExtensionStack::Order::HideFirst);
    }
}

int InstallerExtension::canGoForward()
{
    auto index = indexOf(*m_appDelegate, *this);
    // Answers for the calling page, shown or not; one outside the list gets 0.
    return index && *index + 1 < m_appDelegate->extensions().size();
}

int InstallerExtension::canGoBack()
{
    auto index = indexOf(*m_appDelegate, *this);
    return index && *index > 0;
}

std::string InstallerExtension::visibleExtension()
{
    // Before any page is shown there is no frame to name.
    auto shown = m_appDelegate->stack().shown();
    return shown ? m_appDelegate->extensions()[*shown]->view().frameName() : std::string();
}

void InstallerExtension::quit() { m_appDelegate->quit(); }

void InstallerExtension::quitWithConfirm() { m_appDelegate->quitWithConfirm(); }

}
