#include "Installer/ExtensionStack.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace Foyer;
using Order = ExtensionStack::Order;

namespace {

// Records what the stack did to the pages and the window, as "hide 0", "present 1", "show 1".
class RecordingClient final : public ExtensionStack::Client {
public:
    bool sendLifecycleEvent(size_t page, const std::string& name) override
    {
        calls.push_back((name == "pluginShow"          ? "show "
                                : name == "pluginHide" ? "hide "
                                                       : name + " ")
            + std::to_string(page));
        return !pagesWithoutDocument.contains(page);
    }
    void present(size_t page) override { calls.push_back("present " + std::to_string(page)); }
    // The main loop runs while a page waits to be drawn: `whileDrawing` stands for what another
    // page does meanwhile, once.
    void waitUntilDrawn(size_t page) override
    {
        if (recordsDrawing)
            calls.push_back("drawn " + std::to_string(page));
        if (auto action = std::exchange(whileDrawing, nullptr))
            action();
    }

    // What happened since the last look.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::set<size_t> pagesWithoutDocument;
    bool recordsDrawing { false };
    std::function<void()> whileDrawing;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

class ExtensionStackTest : public testing::Test {
protected:
    void SetUp() override { stack.reset(3); }
    // As at launch: every page loaded, and the first shows itself.
    void launch()
    {
        stack.pageIsReady(1);
        stack.pageIsReady(2);
        stack.pageIsReady(0);
        client.take();
    }

    RecordingClient client;
    ExtensionStack stack { client };
};

TEST_F(ExtensionStackTest, TheFirstPageShowsItselfOnceReady)
{
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    EXPECT_FALSE(stack.shown());
    stack.pageIsReady(0);
    EXPECT_EQ(client.take(), (Calls { "present 0", "show 0" }));
    EXPECT_EQ(stack.shown(), 0u);
}

TEST_F(ExtensionStackTest, AMoveHidesTheShownPageFirstInEitherOrder)
{
    struct Case {
        Order order;
        size_t from;
        size_t to;
        Calls calls;
    };
    const Case cases[] = {
        { Order::HideFirst, 0, 2, { "hide 0", "present 2", "show 2" } },
        // "back": the entering page hears of it while the leaving one is still in the window.
        { Order::ShowFirst, 2, 1, { "hide 2", "show 1", "present 1" } },
    };
    launch();
    for (const Case& move : cases) {
        if (stack.shown() != move.from)
            stack.moveTo(move.from, Order::HideFirst);
        client.take();
        stack.moveTo(move.to, move.order);
        EXPECT_EQ(client.take(), move.calls) << move.from << " to " << move.to;
        EXPECT_EQ(stack.shown(), move.to);
    }
}

TEST_F(ExtensionStackTest, APageInTheWindowIsDrawnBeforeItHearsItsShow)
{
    client.recordsDrawing = true;
    stack.pageIsReady(1);
    stack.pageIsReady(2);
    stack.pageIsReady(0);
    EXPECT_EQ(client.take(), (Calls { "present 0", "drawn 0", "show 0" }));
    stack.moveTo(2, Order::HideFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 0", "present 2", "drawn 2", "show 2" }));
    // "back": the leaving page is still on the screen while the entering one hears its show.
    stack.moveTo(1, Order::ShowFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 2", "show 1", "present 1" }));
    // An author's F5: the new document is drawn before it hears its show again.
    stack.beginShownReload();
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), (Calls { "drawn 1", "show 1" }));
}

TEST_F(ExtensionStackTest, APageLeftWhileItWaitsToBeDrawnHearsNeitherShowNorHide)
{
    launch();
    client.whileDrawing = [&] { stack.moveTo(2, Order::HideFirst); };
    stack.moveTo(1, Order::HideFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 0", "present 1", "present 2", "show 2" }));
    EXPECT_EQ(stack.shown(), 2u);
    // Coming back later, it hears its show as any page does.
    stack.moveTo(1, Order::ShowFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 2", "show 1", "present 1" }));
}

TEST_F(ExtensionStackTest, NoMoveBeforeAPageIsShownNorToAPageThatIsNotThere)
{
    stack.moveTo(1, Order::HideFirst);
    EXPECT_EQ(client.take(), Calls {});
    launch();
    stack.moveTo(3, Order::HideFirst);
    EXPECT_EQ(client.take(), Calls {});
    EXPECT_EQ(stack.shown(), 0u);
}

TEST_F(ExtensionStackTest, APageShownBeforeItsDocumentHearsOfItOnceReady)
{
    launch();
    client.pagesWithoutDocument = { 1 };
    stack.moveTo(1, Order::HideFirst);
    client.take();
    client.pagesWithoutDocument.clear();
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), (Calls { "show 1" }));
    // Owed once: a later load of the page is not another show.
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
}

TEST_F(ExtensionStackTest, APageLeftBeforeItsDocumentOwesNoShow)
{
    launch();
    client.pagesWithoutDocument = { 1 };
    stack.moveTo(1, Order::HideFirst);
    stack.moveTo(0, Order::ShowFirst);
    client.take();
    client.pagesWithoutDocument.clear();
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    EXPECT_EQ(stack.shown(), 0u);
}

TEST_F(ExtensionStackTest, APageMovedToBeforeItHasLoadedHearsItsShowOnceReady)
{
    // Its document may exist already, its own scripts not yet run: nothing is told it early.
    stack.pageIsReady(0);
    client.take();
    stack.moveTo(1, Order::HideFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 0", "present 1" }));
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), (Calls { "show 1" }));
    // Left before it loaded: neither its show nor a hide.
    stack.moveTo(2, Order::HideFirst);
    client.take();
    stack.moveTo(0, Order::ShowFirst);
    EXPECT_EQ(client.take(), (Calls { "show 0", "present 0" }));
    stack.pageIsReady(2);
    EXPECT_EQ(client.take(), Calls {});
}

TEST_F(ExtensionStackTest, APageThatHasLoadedHearsItsShowWhileItsInitIsStillOnItsWay)
{
    // The first page moves on from its own "pluginShow" listener, nested inside the delivery of
    // the next page's "pluginInit": that page's scripts have run, so it hears its show now.
    stack.pageHasLoaded(1);
    stack.pageIsReady(0);
    client.take();
    stack.moveTo(1, Order::HideFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 0", "present 1", "show 1" }));
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
}

TEST_F(ExtensionStackTest, APageMovedToWhileEveryPageLoadsAgainHearsItsShowOnceReady)
{
    launch();
    stack.beginReload();
    stack.pageIsReady(0);
    client.take();
    // The first page is back and shown; the user moves on before the next has loaded again.
    stack.moveTo(1, Order::HideFirst);
    EXPECT_EQ(client.take(), (Calls { "hide 0", "present 1" }));
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), (Calls { "show 1" }));
}

TEST_F(ExtensionStackTest, AfterACrashOnlyTheShownPageHearsItsShowAgain)
{
    launch();
    stack.moveTo(2, Order::HideFirst);
    client.take();
    stack.beginReload();
    EXPECT_TRUE(stack.isReloading());
    // The first page takes no place of the shown one, and no page is hidden.
    stack.pageIsReady(0);
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    EXPECT_TRUE(stack.isReloading());
    stack.pageIsReady(2);
    EXPECT_EQ(client.take(), (Calls { "show 2" }));
    EXPECT_FALSE(stack.isReloading());
    EXPECT_EQ(stack.shown(), 2u);
}

TEST_F(ExtensionStackTest, ACrashBeforeAnyPageWasShownShowsTheFirstOnceReady)
{
    stack.beginReload();
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    stack.pageIsReady(0);
    EXPECT_EQ(client.take(), (Calls { "present 0", "show 0" }));
    stack.pageIsReady(2);
    EXPECT_EQ(client.take(), Calls {});
    EXPECT_FALSE(stack.isReloading());
}

TEST_F(ExtensionStackTest, AReloadOfTheShownPageShowsItAgainOnlyWhereItStillIs)
{
    launch();
    stack.moveTo(1, Order::HideFirst);
    client.take();
    // An author's F5: the page hears its show again once loaded, nothing else moves.
    stack.beginShownReload();
    EXPECT_FALSE(stack.isReloading());
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), (Calls { "show 1" }));
    // Left while it loaded: it is no longer shown, and hears nothing.
    stack.beginShownReload();
    stack.moveTo(2, Order::HideFirst);
    client.take();
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    // A crash while it loads takes it into the reload of every page.
    stack.beginShownReload();
    stack.beginReload();
    stack.pageIsReady(0);
    stack.pageIsReady(1);
    EXPECT_EQ(client.take(), Calls {});
    stack.pageIsReady(2);
    EXPECT_EQ(client.take(), (Calls { "show 2" }));
}

TEST_F(ExtensionStackTest, ResetForgetsTheShownPageAndTheReload)
{
    launch();
    stack.beginReload();
    stack.reset(2);
    EXPECT_FALSE(stack.shown());
    EXPECT_FALSE(stack.isReloading());
    EXPECT_EQ(stack.count(), 2u);
}

}
