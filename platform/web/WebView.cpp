#include "platform/web/WebView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/web/BridgeServer.h"
#include "platform/web/BusyInputGate.h"
#include "platform/web/RendererFallback.h"
#include "platform/web/WebContext.h"
#include "platform/web/WebViewPrivate.h"
#include "platform/web/WebViewWidget.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <unordered_map>
#include <vector>

namespace Foyer {

// The first view; every later one is related to it, so all share one web process.
static WebKitWebView* s_firstView;

// An author debugging a page sets "FoyerWebInspector" to true in the bundle's Info.plist, or runs
// the shell in development mode; the inspector is off otherwise, so users never meet it.
static gboolean isWebInspectorEnabled()
{
    return WebContext::shared().isDevelopmentMode() || Bundle::mainBundle().infoFlag("FoyerWebInspector");
}

GtkWidget* webViewWidget(WebView& view) { return view.impl().container.get(); }

GtkWidget* webViewFocusWidget(WebView& view)
{
    auto& impl = view.impl();
    return GTK_WIDGET(impl.remoteView ? impl.remoteView.get() : impl.webView.get());
}

namespace {

    // What reaches the shell from a frame the web process extension did not give a dialog of
    // ours to: answered at once, so no page's dialog ever waits on the shell. A page that is
    // leaving is never held up by its beforeunload handler.
    gboolean answerScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
    {
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        default:
            break;
        }
        return TRUE;
    }

    // A remote page's own dialogs are its own; only leaving it is never held up.
    gboolean answerRemoteScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
    {
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return FALSE;
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }

    gboolean refuseContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
    {
        return TRUE;
    }

    WebKitWebView* makeRemoteView(WebKitWebContext* context)
    {
        GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings("enable-back-forward-navigation-gestures",
            FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr));
        auto* remoteView = WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(), nullptr)));
        g_signal_connect(remoteView, "script-dialog", G_CALLBACK(answerRemoteScriptDialog), nullptr);
        g_signal_connect(remoteView, "context-menu", G_CALLBACK(refuseContextMenu), nullptr);
        return remoteView;
    }

    void showRemoteDocument(WebView& view, const char* uri)
    {
        systemLog(std::string("Refused the installer object to ") + uri);
        auto& impl = view.impl();
        auto* context = remoteWebKitContext();
        if (!context)
            return;
        auto* container = impl.container.get();
        if (!impl.remoteView) {
            impl.remoteView.reset(makeRemoteView(context));
            gtk_widget_show(GTK_WIDGET(impl.remoteView.get()));
            gtk_stack_add_named(GTK_STACK(container), GTK_WIDGET(impl.remoteView.get()), "remote");
        }
        webkit_web_view_load_uri(impl.remoteView.get(), uri);
        gtk_stack_set_visible_child(GTK_STACK(container), GTK_WIDGET(impl.remoteView.get()));
        if (gtk_widget_get_toplevel(container) != container)
            gtk_widget_grab_focus(GTK_WIDGET(impl.remoteView.get()));
    }

}

WebView::Impl::Impl()
    : inputGate(std::make_unique<BusyInputGate>())
{
}

WebView::Impl::~Impl() = default;

static void giveHeldInput(WebView& view)
{
    auto* widget = GTK_WIDGET(view.impl().webView.get());
    // A view the call took out of the window hears nothing more of them.
    bool isShown = gtk_widget_get_realized(widget);
    view.impl().inputGate->giveHeldEvents([&](GdkEvent& event) {
        if (isShown)
            gtk_widget_event(widget, &event);
    });
}

void pageDidFinishCalls(WebView& view)
{
    // After the call's reply, which is on its way now: given before it, they would still reach
    // the page inside the call.
    MainThread::dispatch([pageId = view.pageId()] {
        auto* page = PageBridge::forPage(pageId);
        if (page && !page->isServingCall())
            giveHeldInput(page->view());
    });
}

WebView::WebView(const std::string& frameName, WebViewClient& client)
    : m_frameName(frameName)
    , m_client(client)
    , m_impl(std::make_unique<Impl>())
{
}

WebView::~WebView()
{
    if (!m_impl->webView)
        return;
    m_impl->bridge.reset();
    g_signal_handlers_disconnect_by_data(m_impl->webView.get(), this);
    m_impl->remoteView.reset();
    m_impl->webView.reset();
    m_impl->container.reset();
}

void makeFirstWebView()
{
    auto* context = sharedWebKitContext();
    if (s_firstView || !context)
        return;
    // Kept for the life of the process, as the pages' views refer to it.
    s_firstView
        = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
    // A view starts its process for its first document, the empty one will do.
    webkit_web_view_load_uri(s_firstView, "about:blank");
}

namespace {

    void loadChanged(WebKitWebView*, WebKitLoadEvent event, WebView* view)
    {
        auto& impl = view->impl();
        if (event == WEBKIT_LOAD_STARTED) {
            impl.loadFailed = false;
            impl.bridge->loadDidStart();
        }
        // WebKit reports a failed load as finished too; only a load that did not fail counts.
        if (event == WEBKIT_LOAD_FINISHED && !impl.loadFailed)
            impl.bridge->loadDidFinish();
    }

    void uriChanged(WebKitWebView* webView, GParamSpec*, WebView* view)
    {
        const char* uri = webkit_web_view_get_uri(webView);
        view->impl().bridge->setURIIsTrusted(uri && isTrustedDocumentURI(uri, WebContext::shared().trustedFolders()));
    }

    gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char* failingURI, GError* error, WebView* view)
    {
        view->impl().loadFailed = true;
        // A load replaced by another, or a response the page cannot show, is no failure of the page.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        view->client().webViewDidFailLoad(*view, failingURI ? failingURI : "", error ? error->message : "");
        // Handled: the engine's own error page would load in its place, count as the page's load,
        // and show the user a message meant for nobody.
        return TRUE;
    }

    gboolean decideResponsePolicy(WebKitResponsePolicyDecision* response, WebView* view)
    {
        auto* decision = WEBKIT_POLICY_DECISION(response);
        // What a page cannot show is not saved behind the user's back: downloads are the
        // installer's own calls.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (!uri)
            return FALSE;
        // A document outside the installer's pages never enters their web process, where the
        // bridge is: it is shown in the page's place by a process of its own.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            if (!isTrustedDocumentURI(uri, WebContext::shared().trustedFolders())) {
                std::string target = uri;
                webkit_policy_decision_ignore(decision);
                showRemoteDocument(*view, target.c_str());
                return TRUE;
            }
            return FALSE;
        }
        // Only frames ask about their responses. The web process refuses the remote ones before
        // they are requested; a file has no request to refuse, so its document is refused here,
        // before it is made.
        const char* documentURI = webkit_web_view_get_uri(view->impl().webView.get());
        if (auto refusal
            = WebContext::shared().requestPolicy().refusal(documentURI ? documentURI : "", uri, "iframe")) {
            systemLog(*refusal);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, WebView* view)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return decideResponsePolicy(WEBKIT_RESPONSE_POLICY_DECISION(decision), view);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Pages keep no back-and-forward list.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    gboolean dragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, WebView*)
    {
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }

    gboolean dragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, WebView* view)
    {
        view->client().webViewDragDestinationAction(*view);
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }

    void dragBegin(GtkWidget*, GdkDragContext*, WebView* view)
    {
        view->client().webViewWillPerformDragSourceAction(*view);
    }

    // Authors open the inspector with the keys browsers use; users never have it.
    gboolean inspectorShortcut(GtkWidget* widget, GdkEventKey* event, WebView*)
    {
        auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
        bool isShortcut = event->keyval == GDK_KEY_F12
            || (modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && gdk_keyval_to_lower(event->keyval) == GDK_KEY_i);
        if (!isShortcut)
            return FALSE;
        webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(widget)));
        return TRUE;
    }

    void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, WebView* view)
    {
        view->impl().bridge->processDidTerminate();
        if (reason == WEBKIT_WEB_PROCESS_CRASHED && RendererFallback::restartIfRendererFailed())
            return;
        view->client().webViewWebProcessTerminated(*view);
    }

    // The first time a page that has loaded is drawn, the renderer is known to work.
    gboolean pageDrawn(GtkWidget* widget, cairo_t*, gpointer)
    {
        if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(widget)) && webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget)))
            RendererFallback::notePageDrawn();
        return FALSE;
    }

    gboolean refusePrint(WebKitWebView*, WebKitPrintOperation*, WebView* view)
    {
        view->client().webViewDidRefusePrint(*view);
        return TRUE;
    }

    void ignoreClose(WebKitWebView*, WebView* view) { view->client().webViewDidIgnoreClose(*view); }

    gboolean gateInput(GtkWidget*, GdkEvent* event, WebView* view)
    {
        auto& impl = view->impl();
        return !impl.inputGate->admits(*event, impl.bridge->callStartTime());
    }

    GObjectPtr<WebKitSettings> makePageSettings()
    {
        return GObjectPtr<WebKitSettings>(webkit_settings_new_with_settings("enable-tabs-to-links", TRUE,
            "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically", FALSE,
            "enable-developer-extras", isWebInspectorEnabled(),
            // An installer's pages are files of one installer: a page may read the files its archive
            // holds (its texts per language), and the engine tells the errors of its scripts instead of
            // "Script error.", as it does for one origin.
            "allow-file-access-from-file-urls", TRUE, nullptr));
    }

    // Related to the first view, so that it shares its web process; the first view itself when
    // there is none yet.
    WebKitWebView* makePageWebView(WebKitWebContext* context)
    {
        auto settings = makePageSettings();
        GObject* object;
        if (s_firstView)
            object = G_OBJECT(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", s_firstView, "settings", settings.get(), nullptr));
        else
            object = G_OBJECT(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(), nullptr));
        if (!object)
            return nullptr;
        // Kept while it is out of the window: the page owns its view for its whole life.
        auto* webView = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
        if (!s_firstView)
            s_firstView = webView;
        webkit_web_view_set_editable(webView, FALSE);
        return webView;
    }

    void connectPageSignals(WebKitWebView* webView, WebView* view)
    {
        g_signal_connect(webView, "load-changed", G_CALLBACK(loadChanged), view);
        g_signal_connect(webView, "notify::uri", G_CALLBACK(uriChanged), view);
        g_signal_connect(webView, "load-failed", G_CALLBACK(loadFailed), view);
        g_signal_connect(webView, "context-menu", G_CALLBACK(refuseContextMenu), view);
        g_signal_connect(webView, "decide-policy", G_CALLBACK(decidePolicy), view);
        g_signal_connect(webView, "drag-motion", G_CALLBACK(dragMotion), view);
        g_signal_connect(webView, "drag-drop", G_CALLBACK(dragDrop), view);
        g_signal_connect(webView, "drag-begin", G_CALLBACK(dragBegin), view);
        if (isWebInspectorEnabled())
            g_signal_connect(webView, "key-press-event", G_CALLBACK(inspectorShortcut), view);
        g_signal_connect(webView, "web-process-terminated", G_CALLBACK(webProcessTerminated), view);
        g_signal_connect_after(webView, "draw", G_CALLBACK(pageDrawn), nullptr);
        g_signal_connect(webView, "script-dialog", G_CALLBACK(answerScriptDialog), nullptr);
        g_signal_connect(webView, "print", G_CALLBACK(refusePrint), view);
        g_signal_connect(webView, "close", G_CALLBACK(ignoreClose), view);
        // Ahead of the view's own handlers. The window's keys (reload, quit) are the window's, heard
        // before the view's, and still work.
        g_signal_connect(webView, "event", G_CALLBACK(gateInput), view);
    }

}

std::unique_ptr<WebView> WebView::create(const std::string& frameName, WebViewClient& client)
{
    auto* context = sharedWebKitContext();
    if (!context)
        return nullptr;
    std::unique_ptr<WebView> view(new WebView(frameName, client));
    auto* webView = makePageWebView(context);
    if (!webView)
        return nullptr;
    auto& impl = *view->m_impl;
    impl.webView.reset(webView);
    impl.bridge = std::make_unique<PageBridge>(*view, webkit_web_view_get_page_id(webView));
    impl.container.reset(GTK_WIDGET(g_object_ref_sink(gtk_stack_new())));
    gtk_stack_add_named(GTK_STACK(impl.container.get()), GTK_WIDGET(webView), "page");
    gtk_widget_show(GTK_WIDGET(webView));
    connectPageSignals(webView, view.get());
    return view;
}

uint64_t WebView::pageId() const { return webkit_web_view_get_page_id(m_impl->webView.get()); }

void WebView::load(const std::string& url) { webkit_web_view_load_uri(m_impl->webView.get(), url.c_str()); }

void WebView::reload()
{
    // The page's scripts and style sheets are read again too, not taken from the memory cache.
    webkit_web_view_reload_bypass_cache(m_impl->webView.get());
}

Rect WebView::frame() const
{
    auto* widget = m_impl->container.get();
    auto* parent = gtk_widget_get_parent(widget);
    if (!parent)
        return {};
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    // Just put in the window, the view has no size of its own until the next layout; it is
    // about to get all of its container's.
    if (allocation.width <= 1 && allocation.height <= 1) {
        GtkAllocation container;
        gtk_widget_get_allocation(parent, &container);
        allocation = { 0, 0, container.width, container.height };
    }
    return { static_cast<double>(allocation.x), static_cast<double>(allocation.y),
        static_cast<double>(allocation.width), static_cast<double>(allocation.height) };
}

EventDelivery WebView::dispatchEvent(const std::string& name, int64_t timeoutMilliseconds)
{
    return m_impl->bridge->dispatchEvent(name, timeoutMilliseconds);
}

bool WebView::waitUntilDrawn(int64_t timeoutMilliseconds)
{
    auto* widget = GTK_WIDGET(m_impl->webView.get());
    auto& bridge = *m_impl->bridge;
    // Just put in the window, the view is placed and sized on the main loop's next turns: a frame
    // the page rendered before is of another size, or of none.
    auto isPlaced = [widget] { return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 1; };
    if (!bridge.waitUntil(isPlaced, timeoutMilliseconds))
        return false;
    // The page renders in its web process, which sends the frame to the view; the view's next draw
    // puts it on the screen, while the shell's main loop still runs (the page's next call may hold
    // it). Counted before the view's own handler, which ends the signal once it has drawn a page.
    // Some views show their frame without a draw of their own, so that wait is short.
    constexpr int64_t drawMilliseconds = 100;
    unsigned draws = 0;
    gulong handler
        = g_signal_connect(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, unsigned* count) -> gboolean {
              ++*count;
              return FALSE;
          }),
            &draws);
    bool isRendered = bridge.waitForFrame(timeoutMilliseconds);
    if (isRendered && !draws)
        bridge.waitUntil([&draws] { return draws > 0; }, std::min(timeoutMilliseconds, drawMilliseconds));
    g_signal_handler_disconnect(widget, handler);
    return isRendered;
}

void WebView::evaluateScript(
    const std::string& source, const std::string& sourceURL, std::function<void(std::optional<std::string>)> completion)
{
    using Completion = std::function<void(std::optional<std::string>)>;
    webkit_web_view_evaluate_javascript(
        m_impl->webView.get(), source.c_str(), static_cast<gssize>(source.size()), nullptr, sourceURL.c_str(), nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
            GError* error = nullptr;
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error));
            GErrorPtr ownedError(error);
            std::optional<std::string> exception;
            if (ownedError)
                exception = ownedError->message;
            (*completion)(std::move(exception));
        },
        // The callback takes it back.
        std::make_unique<Completion>(std::move(completion)).release());
}

void WebView::notify(PageNotification&& notification, NotificationCompletion completion)
{
    m_impl->bridge->notify(std::move(notification), std::move(completion));
}

void WebView::terminateWebProcess() { webkit_web_view_terminate_web_process(m_impl->webView.get()); }

}
