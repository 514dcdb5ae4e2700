#include "Installer/ExtensionStack.h"

namespace Foyer {

void ExtensionStack::reset(size_t count)
{
    m_shown.reset();
    m_owesShow.assign(count, false);
    m_isReady.assign(count, false);
    m_isWaitingToBeDrawn.assign(count, false);
    m_reloading.clear();
    m_reloadingShown.reset();
    m_reloadingAlone.reset();
}

void ExtensionStack::moveTo(size_t page, Order order)
{
    if (!m_shown || page >= count())
        return;
    hide(*m_shown);
    if (order == Order::HideFirst) {
        present(page);
        show(page);
    } else {
        show(page);
        present(page);
    }
}

void ExtensionStack::pageIsReady(size_t page)
{
    if (page >= count())
        return;
    m_isReady[page] = true;
    if (page == m_reloadingAlone) {
        m_reloadingAlone.reset();
        if (m_shown == page)
            show(page);
        return;
    }
    if (m_reloading.erase(page)) {
        // The shown page comes back where it was; no other page takes its place.
        if (page == m_reloadingShown) {
            m_reloadingShown.reset();
            if (m_shown != page)
                present(page);
            show(page);
        } else if (m_owesShow[page] && m_shown == page)
            show(page);
        return;
    }
    // A page another page moved to before its document existed hears of it now.
    if (m_owesShow[page] && m_shown == page) {
        show(page);
        return;
    }
    if (page)
        return;
    present(page);
    show(page);
}

void ExtensionStack::pageHasLoaded(size_t page)
{
    if (page < count())
        m_isReady[page] = true;
}

void ExtensionStack::beginReload()
{
    if (!count())
        return;
    // A reload of the shown page under way is one of these now.
    m_reloadingAlone.reset();
    m_reloadingShown = m_shown.value_or(0);
    for (size_t page = 0; page < count(); ++page) {
        m_reloading.insert(page);
        m_isReady[page] = false;
    }
}

void ExtensionStack::beginShownReload()
{
    if (m_shown && !isReloading()) {
        m_reloadingAlone = m_shown;
        m_isReady[*m_shown] = false;
    }
}

void ExtensionStack::present(size_t page)
{
    m_shown = page;
    m_client.present(page);
}

void ExtensionStack::show(size_t page)
{
    // Not before the page has loaded and heard "pluginInit": its own scripts may not have run
    // yet, and it would hear of being shown with nobody listening. It hears it once ready.
    if (!m_isReady[page]) {
        m_owesShow[page] = true;
        return;
    }
    // In the window now (after "back" it comes in only after its show): it hears of it once it is
    // on the screen, unless another move took it away meanwhile.
    if (m_shown == page) {
        m_isWaitingToBeDrawn[page] = true;
        m_client.waitUntilDrawn(page);
        bool isStillShown = m_isWaitingToBeDrawn[page] && m_shown == page;
        m_isWaitingToBeDrawn[page] = false;
        if (!isStillShown)
            return;
    }
    bool isHeard = m_client.sendLifecycleEvent(page, "pluginShow");
    m_owesShow[page] = !isHeard;
}

void ExtensionStack::hide(size_t page)
{
    // A page that never heard of being shown hears of no hiding either.
    if (m_isReady[page] && !m_isWaitingToBeDrawn[page])
        m_client.sendLifecycleEvent(page, "pluginHide");
    m_isWaitingToBeDrawn[page] = false;
    m_owesShow[page] = false;
}

}
