#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Foyer {

// Which of the installer's pages is shown. The pages stay in order, one shown at a time; a page
// shown before its document has loaded is owed its "pluginShow", and after the pages' web process
// died every page loads again while the shown one keeps its place.
class ExtensionStack {
public:
    // Whether the entering page hears "pluginShow" once it is in the window, or while the
    // leaving one still is ("back").
    enum class Order { HideFirst, ShowFirst };

    // The pages and the window, by a page's index.
    class Client {
    public:
        virtual ~Client() = default;
        // Sends a lifecycle event; false when the page had no document to hear it.
        virtual bool sendLifecycleEvent(size_t page, const std::string& name) = 0;
        // Puts the page's view in the window.
        virtual void present(size_t page) = 0;
        // Returns once the page, in the window now, has been drawn there (or a while has passed):
        // a "pluginShow" listener may hold the pages' process in a long call, and the window must
        // not stay blank meanwhile. Other moves may happen while it waits.
        virtual void waitUntilDrawn(size_t page) = 0;
    };

    explicit ExtensionStack(Client& client)
        : m_client(client)
    {
    }

    // A new list of pages, none shown yet.
    void reset(size_t count);
    size_t count() const { return m_owesShow.size(); }
    std::optional<size_t> shown() const { return m_shown; }

    // The shown page hears "pluginHide" and `page` takes its place. Does nothing while no page
    // is shown.
    void moveTo(size_t page, Order);

    // A page's document loaded and heard "pluginInit". The first page shows itself at launch; a
    // page that is shown and owed its show hears it now; after a crash only the page that was
    // shown hears it again.
    void pageIsReady(size_t page);
    // A page's document has loaded, its own scripts run: from now on it hears a "pluginShow" when
    // moved to, even while its "pluginInit" is still being delivered (a page may move on from
    // inside its listeners). A page moved to before that is owed its show until it is ready.
    void pageHasLoaded(size_t page);

    bool isReloading() const { return !m_reloading.empty(); }
    // Every page is about to load again; the shown one (the first, before any was shown) alone
    // hears "pluginShow" again once it is ready.
    void beginReload();
    // The shown page alone loads again (an author's F5); once ready it hears "pluginShow" again,
    // should it still be shown.
    void beginShownReload();

private:
    void present(size_t page);
    void show(size_t page);
    void hide(size_t page);

    Client& m_client;
    std::optional<size_t> m_shown;
    // Per page: its last "pluginShow" found no document.
    std::vector<bool> m_owesShow;
    // Per page: its document has loaded since its last load began.
    std::vector<bool> m_isReady;
    // Per page: it is in the window and waits to be drawn before it hears "pluginShow".
    std::vector<bool> m_isWaitingToBeDrawn;
    // While the pages load again: those not loaded yet, and the one that was shown.
    std::set<size_t> m_reloading;
    std::optional<size_t> m_reloadingShown;
    std::optional<size_t> m_reloadingAlone;
};

}
