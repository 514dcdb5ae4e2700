#include "platform/web/WebView.h"

#include "platform/desktop/Bundle.h"
#include "platform/web/BridgeServer.h"
#include "platform/web/WebContext.h"
#include "platform/web/WebViewPrivate.h"
#include "platform/web/WebViewWidget.h"
#include "platform/web/bridge/TrustedDocument.h"
#include <unordered_map>

namespace Foyer {

WebKitWebContext* sharedWebKitContext();

static std::unordered_map<uint64_t, WebView*>& webViewsByPage()
{
    static std::unordered_map<uint64_t, WebView*> views;
    return views;
}

// The first view; every later one is related to it, so all share one web process.
static WebKitWebView* s_firstView;

WebView* webViewForPage(uint64_t pageId)
{
    auto it = webViewsByPage().find(pageId);
    return it == webViewsByPage().end() ? nullptr : it->second;
}

// An author debugging a page sets "FoyerWebInspector" to true in the bundle's Info.plist; the
// inspector is off otherwise, so users never meet it.
static gboolean isWebInspectorEnabled()
{
    auto* value = find(Bundle::mainBundle().infoDictionary(), "FoyerWebInspector");
    auto* flag = value ? std::get_if<bool>(&value->storage()) : nullptr;
    return flag && *flag;
}

GtkWidget* webViewWidget(WebView& view)
{
    return GTK_WIDGET(view.impl().webView);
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
    webViewsByPage().erase(pageId());
    g_signal_handlers_disconnect_by_data(m_impl->webView, this);
    g_object_unref(m_impl->webView);
}

std::unique_ptr<WebView> WebView::create(const std::string& frameName, WebViewClient& client)
{
    auto* context = sharedWebKitContext();
    if (!context)
        return nullptr;
    std::unique_ptr<WebView> view(new WebView(frameName, client));

    WebKitSettings* settings = webkit_settings_new_with_settings("enable-tabs-to-links", TRUE,
        "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-developer-extras", isWebInspectorEnabled(), nullptr);
    GObject* object;
    if (s_firstView)
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", s_firstView, "settings", settings, nullptr));
    else
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    if (!object)
        return nullptr;
    // Kept while it is out of the window: the page owns its view for its whole life.
    auto* webView = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
    view->m_impl->webView = webView;
    if (!s_firstView)
        s_firstView = webView;
    webkit_web_view_set_editable(webView, FALSE);
    webViewsByPage()[webkit_web_view_get_page_id(webView)] = view.get();

    auto* self = view.get();
    g_signal_connect(webView, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WebView* view) {
        auto& impl = view->impl();
        if (event == WEBKIT_LOAD_STARTED)
            impl.loadFailed = false;
        // WebKit reports a failed load as finished too; only a load that did not fail counts.
        if (event == WEBKIT_LOAD_FINISHED && !impl.loadFailed)
            view->client().webViewDidFinishLoad(*view);
    }),
        self);
    g_signal_connect(webView, "notify::uri", G_CALLBACK(+[](WebKitWebView* webView, GParamSpec*, WebView* view) {
        const char* uri = webkit_web_view_get_uri(webView);
        view->impl().uriIsTrusted = uri && isTrustedDocumentURI(uri, WebContext::shared().trustedDirectory());
    }),
        self);
    g_signal_connect(webView, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* failingURI, GError* error, WebView* view) -> gboolean {
            view->impl().loadFailed = true;
            // A load replaced by another, or a response the page cannot show, is no failure of the page.
            if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
                || g_error_matches(
                    error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                return FALSE;
            view->client().webViewDidFailLoad(*view, failingURI ? failingURI : "", error ? error->message : "");
            // Handled: the engine's own error page would load in its place, count as the page's load,
            // and show the user a message meant for nobody.
            return TRUE;
        }),
        self);
    g_signal_connect(webView, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, WebView*) -> gboolean {
        return TRUE;
    }),
        self);
    g_signal_connect(webView, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, WebView*) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What a page cannot show is not saved behind the user's back: downloads are the
            // installer's own calls.
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Pages keep no back-and-forward list.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }),
        self);
    g_signal_connect(webView, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, WebView*) -> gboolean {
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }),
        self);
    g_signal_connect(webView, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, WebView* view) -> gboolean {
        view->client().webViewDragDestinationAction(*view);
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }),
        self);
    g_signal_connect(webView, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, WebView* view) {
        view->client().webViewWillPerformDragSourceAction(*view);
    }),
        self);
    if (isWebInspectorEnabled()) {
        // Authors open the inspector with the keys browsers use; users never have it.
        g_signal_connect(webView, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, WebView*) -> gboolean {
            auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
            bool isShortcut = event->keyval == GDK_KEY_F12
                || (modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && gdk_keyval_to_lower(event->keyval) == GDK_KEY_i);
            if (!isShortcut)
                return FALSE;
            webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(widget)));
            return TRUE;
        }),
            self);
    }
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, WebView* view) {
        auto& impl = view->impl();
        impl.hasDocument = false;
        impl.hasTrustedDocument = false;
        impl.connection.reset();
        view->client().webViewWebProcessTerminated(*view);
    }),
        self);
    return view;
}

uint64_t WebView::pageId() const
{
    return webkit_web_view_get_page_id(m_impl->webView);
}

void WebView::load(const std::string& url)
{
    webkit_web_view_load_uri(m_impl->webView, url.c_str());
}

std::string WebView::uri() const
{
    const char* uri = webkit_web_view_get_uri(m_impl->webView);
    return uri ? uri : "";
}

Rect WebView::frame() const
{
    auto* widget = GTK_WIDGET(m_impl->webView);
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
    return { static_cast<double>(allocation.x), static_cast<double>(allocation.y), static_cast<double>(allocation.width),
        static_cast<double>(allocation.height) };
}

bool WebView::hasDocument() const
{
    return m_impl->hasDocument;
}

static bool sendToPage(WebView& view, MessageKind kind, GVariant* payload, Delivery delivery)
{
    auto& impl = view.impl();
    auto connection = impl.connection.lock();
    if (!connection || !impl.hasTrustedDocument) {
        g_variant_unref(g_variant_ref_sink(payload));
        return false;
    }
    if (delivery == Delivery::Streamed)
        return connection->sendStreamed(kind, DeliverWhenIdle, payload);
    uint16_t flags = delivery == Delivery::WhenIdle ? DeliverWhenIdle : 0;
    return connection->sendRequest(kind, flags, payload).has_value();
}

bool WebView::dispatchEvent(const std::string& name, Delivery delivery)
{
    return sendToPage(*this, MessageKind::DispatchEvent, g_variant_new("(ts)", pageId(), name.c_str()), delivery);
}

bool WebView::callFunction(const std::string& name, const ScriptArguments& arguments, Delivery delivery)
{
    auto connection = m_impl->connection.lock();
    if (!connection)
        return false;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (auto& argument : arguments)
        g_variant_builder_add(&builder, "v", BridgeServer::shared().encode(*connection, argument));
    return sendToPage(*this, MessageKind::CallFunction, g_variant_new("(tsav)", pageId(), name.c_str(), &builder), delivery);
}

bool WebView::evaluateScript(const std::string& script, Delivery delivery)
{
    return sendToPage(*this, MessageKind::EvaluateScript,
        g_variant_new("(t@ay)", pageId(), newWireString(script.data(), script.size())), delivery);
}

}

namespace Foyer {

bool WebView::canStream() const
{
    auto connection = m_impl->connection.lock();
    return !connection || connection->streamedInFlight() < streamedNoticeBound;
}

void WebView::whenStreamDrains(std::function<void()> handler)
{
    if (canStream()) {
        handler();
        return;
    }
    m_impl->drainHandlers.push_back(std::move(handler));
}

void streamAcknowledged(BridgeConnection& connection)
{
    // A closed connection never acknowledges again: let senders go on (their notices are dropped).
    if (connection.isOpen() && connection.streamedInFlight() >= streamedNoticeBound)
        return;
    for (auto& [pageId, view] : webViewsByPage()) {
        auto& impl = view->impl();
        if (impl.drainHandlers.empty() || impl.connection.lock().get() != &connection)
            continue;
        auto handlers = std::move(impl.drainHandlers);
        impl.drainHandlers.clear();
        for (auto& handler : handlers)
            handler();
    }
}

}
