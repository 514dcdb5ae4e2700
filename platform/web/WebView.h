#pragma once

#include "platform/foundation/Geometry.h"
#include "platform/web/ScriptValue.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Foyer {

class ShellObject;
class WebView;

// A notification of a job or a download, in both of its forms. The page's own process decides
// when it delivers it: it calls the relay function when the object's callback field is set by then,
// and evaluates the event script otherwise. Notifications wait until the page's script is back in
// its event loop, or waits in a call that keeps it running.
struct PageNotification {
    // The callback field is named as the object's class names it; the generation is the object's
    // current run.
    PageNotification(std::shared_ptr<ShellObject>, std::string_view callbackFieldName, std::string relayFunction,
        std::string eventScript, ScriptArguments relayArguments = {});

    std::shared_ptr<ShellObject> object;
    // The callback field read at delivery, by its index in the object's class.
    size_t callbackField { 0 };
    std::string relayFunction;
    ScriptArguments relayArguments;
    std::string eventScript;
    // The object's run that made it; a page that stopped that run (a download's "pause" or
    // "cancel") hears nothing more of it.
    uint64_t generation { 0 };
    // A data notice: answered as its delivery begins, so a sender can keep a few in flight.
    bool isStreamed { false };
};

// Whether the page heard a notification; false when it was dropped, or the page is gone.
using NotificationCompletion = std::function<void(bool isDelivered)>;

enum class EventDelivery {
    Delivered,
    // No document to hear it (not loaded yet, gone with its process, a remote document).
    NoDocument,
    // The page did not answer in time.
    TimedOut,
};

// One message of a page's console: its console API, an uncaught exception, a rejected promise
// nobody handled, a syntax error, the engine's own warnings.
struct ConsoleMessage {
    enum class Source { ConsoleAPI, JavaScript, Network, Security, Other };
    enum class Level { Log, Info, Warning, Error, Debug };
    Source source;
    Level level;
    std::string text;
    // Where it came from, when the engine says: a script's URL and line.
    std::string sourceURL;
    unsigned line { 0 };
};

class WebViewClient {
public:
    virtual ~WebViewClient() = default;
    // The object placed on every new main-frame document as the global `installer`.
    virtual std::shared_ptr<ShellObject> webViewScriptObject(WebView&) = 0;
    // The main frame finished a load that did not fail.
    virtual void webViewDidFinishLoad(WebView&) = 0;
    // A main-frame load failed (not one cut short by another load): the view shows no error page
    // of the engine's, and no load-finished follows.
    virtual void webViewDidFailLoad(WebView&, const std::string& /* failingURI */, const std::string& /* reason */) { }
    virtual void webViewDragDestinationAction(WebView&) = 0;
    virtual void webViewWillPerformDragSourceAction(WebView&) = 0;
    virtual void webViewSetFrame(WebView&) = 0;
    virtual Rect webViewFrame(WebView&) = 0;
    // The main frame's own alert(), confirm() and prompt(): modal, with the shell's main loop running.
    virtual void webViewRunJavaScriptAlert(WebView&, const std::string& message) = 0;
    virtual bool webViewRunJavaScriptConfirm(WebView&, const std::string& message) = 0;
    // None when the user cancelled.
    virtual std::optional<std::string> webViewRunJavaScriptPrompt(
        WebView&, const std::string& message, const std::string& defaultText)
        = 0;
    // The page's print() and window.close(): installer pages neither print nor close the window.
    virtual void webViewDidRefusePrint(WebView&) = 0;
    virtual void webViewDidIgnoreClose(WebView&) = 0;
    virtual void webViewDidLogConsoleMessage(WebView&, const ConsoleMessage&) { }
    // The page logged faster than the shell could write: `count` lines were left out.
    virtual void webViewDidDropConsoleMessages(WebView&, uint64_t /* count */) { }
    // The page's web process went away; the page is being loaded again.
    virtual void webViewWebProcessTerminated(WebView&) { }
};

// One extension's web view. All views share one web process.
class WebView {
public:
    // None when the view cannot be made.
    static std::unique_ptr<WebView> create(const std::string& frameName, WebViewClient&);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    uint64_t pageId() const;
    const std::string& frameName() const { return m_frameName; }
    WebViewClient& client() { return m_client; }

    void load(const std::string& url);
    // Loads the shown document again from its files.
    void reload();
    // The view's position and size in its window.
    Rect frame() const;

    // A lifecycle event, caused by what the shell does now (a navigation, a load, a quit): it runs
    // inside the page's pending call, and this returns when its listeners have run. The shell
    // serves its main loop meanwhile. No time-out when `timeoutMilliseconds` is negative.
    EventDelivery dispatchEvent(const std::string& name, int64_t timeoutMilliseconds = -1);
    // Serves the main loop until the page, as it is now in the window, has been rendered for the
    // view to draw, for at most `timeoutMilliseconds`: a page's listener may then hold its process
    // in a long call without leaving the window blank. False when it was not rendered in time.
    bool waitUntilDrawn(int64_t timeoutMilliseconds);
    // Sends a notification without waiting for it; `completion` runs on the main loop once the
    // page has handled it (a streamed one: once it began to), or at once when it cannot be sent.
    void notify(PageNotification&&, NotificationCompletion);

    // Runs a script in the page's own world, as its own scripts run, after whatever runs there now;
    // `completion` gets the script's uncaught exception as text, or none when it ran through.
    void evaluateScript(const std::string& source, const std::string& sourceURL,
        std::function<void(std::optional<std::string> exception)> completion);

    // Ends the web process behind the page, for a page that no longer answers.
    void terminateWebProcess();

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    WebView(const std::string& frameName, WebViewClient&);
    std::string m_frameName;
    WebViewClient& m_client;
    std::unique_ptr<Impl> m_impl;
};

}
