#pragma once

#include "platform/desktop/Geometry.h"
#include "platform/web/ScriptValue.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Foyer {

class ShellObject;
class WebView;

// How a request to a page may meet a script of that page that is still running.
enum class Delivery {
    // Caused by the page's own pending call (the events of a navigation, of a quit): runs inside it.
    Nested,
    // A notification of a job or a download: waits until the page's script has returned to its
    // event loop, or waits in a call that keeps the event loop running.
    WhenIdle,
    // A data notice: delivered as WhenIdle, but the shell does not wait for it. Notices stay in
    // order; canStream() tells when the page has fallen behind.
    Streamed,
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
    // The main frame's own alert().
    virtual void webViewRunJavaScriptAlert(WebView&, const std::string& message) = 0;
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
    // The committed URI of the main frame's document.
    std::string uri() const;
    // The view's position and size in its window.
    Rect frame() const;
    // Whether a main-frame document has had its window object made (and so can receive events).
    bool hasDocument() const;

    // Requests to the page; each returns when the page has handled it. False when the page is
    // gone or has no document.
    bool dispatchEvent(const std::string& name, Delivery);
    bool callFunction(const std::string& name, const ScriptArguments&, Delivery);
    bool evaluateScript(const std::string& script, Delivery);

    // Streamed notices sent and not yet handled are below the bound, so a sender may go on.
    bool canStream() const;
    // Called once, when the page has caught up (at once when it has).
    void whenStreamDrains(std::function<void()>);

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    WebView(const std::string& frameName, WebViewClient&);
    std::string m_frameName;
    WebViewClient& m_client;
    std::unique_ptr<Impl> m_impl;
};

}
