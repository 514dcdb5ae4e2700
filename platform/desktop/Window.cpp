#include "platform/desktop/Window.h"

#include "platform/desktop/Application.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/web/WebViewWidget.h"
#include <algorithm>
#include <cmath>
#include <gtk/gtk.h>
#include <vector>

namespace Foyer {

namespace {

    struct Extents {
        int left { 0 };
        int right { 0 };
        int top { 0 };
        int bottom { 0 };
        int horizontal() const { return left + right; }
        int vertical() const { return top + bottom; }
        bool operator==(const Extents&) const = default;
    };

    struct ClientSize {
        int width { 0 };
        int height { 0 };
        bool operator==(const ClientSize&) const = default;
    };

    // A size from a page may be anything a double holds; the window takes 1 up to `limit`.
    int clampedLength(double length, int limit)
    {
        if (std::isnan(length) || length < 1)
            return 1;
        return static_cast<int>(std::min(length, static_cast<double>(std::max(limit, 1))));
    }

}

struct Window::Impl {
    GtkWidget* window { nullptr };
    // Held while out of the window, so the loading state can come back.
    GObjectPtr<GtkWidget> loadingBox;
    GtkWidget* loadingLabel { nullptr };
    GtkWidget* spinner { nullptr };
    std::function<void()> closeRequestHandler;
    std::function<void()> quitShortcutHandler;
    std::function<void()> reloadShortcutHandler;

    // The client size last asked for or last reported: GTK only learns a new size from the X
    // server later, and centring needs it at once.
    int clientWidth { 620 };
    int clientHeight { 450 };
    // The outer size last asked for, applied again when a window manager reports its frame.
    int requestedWidth { 620 };
    int requestedHeight { 450 };
    bool isSizedAsRequested { true };
    bool isCentred { false };
    Extents extents;
    // The client size of the last configure event, and the sizes asked of GTK since that no
    // configure event has answered yet, oldest first: their answers, and moves, are no user
    // resize.
    ClientSize reportedSize;
    std::vector<ClientSize> pendingSizes;

    GdkMonitor* monitor() const
    {
        GdkDisplay* display = gtk_widget_get_display(window);
        if (GdkWindow* surface = gtk_widget_get_window(window))
            return gdk_display_get_monitor_at_window(display, surface);
        if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
            return primary;
        return gdk_display_get_n_monitors(display) ? gdk_display_get_monitor(display, 0) : nullptr;
    }

    GdkRectangle workArea() const
    {
        GdkRectangle area { 0, 0, 1 << 15, 1 << 15 };
        if (GdkMonitor* monitor = this->monitor())
            gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    // What the window manager adds around the client area; nothing where there is none (Xvfb).
    // Read from its own property: GDK's frame rectangle comes from the X server, which already
    // has any size asked for, while GDK's window size is the last configure event's; until the
    // answer to a resize comes, the difference looks like a frame.
    Extents currentExtents() const
    {
        GdkWindow* surface = gtk_widget_get_window(window);
        if (!surface)
            return {};
        GdkAtom type;
        int format = 0;
        int length = 0;
        guchar* data = nullptr;
        if (!gdk_property_get(surface, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"), GDK_NONE, 0, 4 * 4, FALSE,
                &type, &format, &length, &data))
            return {};
        GUCharPtr owned(data);
        // GDK hands 32-bit items over as longs.
        if (format != 32 || length < static_cast<int>(4 * sizeof(long)))
            return {};
        const long* values = reinterpret_cast<const long*>(data);
        Extents result { static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
            static_cast<int>(values[3]) };
        if (result.left < 0 || result.right < 0 || result.top < 0 || result.bottom < 0)
            return {};
        return result;
    }

    void applyRequestedSize()
    {
        GdkRectangle area = workArea();
        int outerWidth = clampedLength(requestedWidth, area.width);
        int outerHeight = clampedLength(requestedHeight, area.height);
        clientWidth = std::max(outerWidth - extents.horizontal(), 1);
        clientHeight = std::max(outerHeight - extents.vertical(), 1);
        isSizedAsRequested = true;
        resizeToClientSize();
    }

    void resizeToClientSize()
    {
        ClientSize size { clientWidth, clientHeight };
        // GTK asks the X server for nothing its window already has, so no configure event
        // would answer that.
        GdkWindow* surface = gtk_widget_get_window(window);
        bool isNew = surface && ClientSize { gdk_window_get_width(surface), gdk_window_get_height(surface) } != size;
        if (isNew && (pendingSizes.empty() || pendingSizes.back() != size))
            pendingSizes.push_back(size);
        gtk_window_resize(GTK_WINDOW(window), clientWidth, clientHeight);
    }

    void sizeReported(ClientSize size)
    {
        // A move reports the size the window had.
        if (size == reportedSize)
            return;
        reportedSize = size;
        if (size == ClientSize { clientWidth, clientHeight }) {
            pendingSizes.clear();
            return;
        }
        auto answered = std::find(pendingSizes.begin(), pendingSizes.end(), size);
        if (answered == pendingSizes.end()) {
            // The user or the window manager resized it; that size stands from now on.
            pendingSizes.clear();
            clientWidth = size.width;
            clientHeight = size.height;
            isSizedAsRequested = false;
            return;
        }
        pendingSizes.erase(pendingSizes.begin(), answered + 1);
        // With nothing later on its way, the size wanted last was asked for while GTK still took
        // the window to have it, and GTK sends no such request: ask again now that it knows.
        if (pendingSizes.empty() && isSizedAsRequested)
            resizeToClientSize();
    }

    void centre()
    {
        GdkRectangle area = workArea();
        int outerWidth = clientWidth + extents.horizontal();
        int outerHeight = clientHeight + extents.vertical();
        int x = area.x + std::max((area.width - outerWidth) / 2, 0);
        int y = area.y + std::max((area.height - outerHeight) / 2, 0);
        // With the default gravity this is where the outer frame's top left corner goes.
        gtk_window_move(GTK_WINDOW(window), x, y);
        isCentred = true;
    }

    void showChild(GtkWidget* child, GtkWidget* focus = nullptr)
    {
        GtkWidget* current = gtk_bin_get_child(GTK_BIN(window));
        if (current == child)
            return;
        if (current)
            gtk_container_remove(GTK_CONTAINER(window), current);
        gtk_container_add(GTK_CONTAINER(window), child);
        gtk_widget_show(child);
        if (child == loadingBox.get())
            gtk_spinner_start(GTK_SPINNER(spinner));
        else {
            gtk_spinner_stop(GTK_SPINNER(spinner));
            // The keyboard goes to the page that is shown, so it can be used without a pointer.
            gtk_widget_grab_focus(focus ? focus : child);
        }
    }

    void updateExtents()
    {
        Extents now = currentExtents();
        if (now == extents)
            return;
        extents = now;
        // The frame the window was given is its outer size: keep it so once the frame is known.
        if (isSizedAsRequested) {
            applyRequestedSize();
            if (isCentred)
                centre();
        }
    }

    static gboolean deleteEvent(GtkWidget*, GdkEvent*, Impl* impl)
    {
        // A close request that arrives while the pages are hearing of a quit changes nothing.
        if (impl->closeRequestHandler && !Application::shared().isTerminating()) {
            auto handler = impl->closeRequestHandler;
            handler();
        }
        // Never destroyed here: pages still get their last event in this window.
        return TRUE;
    }

    // GTK drops a close request for a window behind a modal dialog. A user who closes the
    // installer's window while a page's dialog is open still quits it.
    static void handleEvent(GdkEvent* event, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        if (event->type == GDK_DELETE && event->any.window == gtk_widget_get_window(impl->window)
            && gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(impl->window)))) {
            deleteEvent(impl->window, event, impl);
            return;
        }
        gtk_main_do_event(event);
    }

    static gboolean keyPressEvent(GtkWidget*, GdkEventKey* event, Impl* impl)
    {
        GdkModifierType modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
        bool isReload = (!modifiers && event->keyval == GDK_KEY_F5)
            || (modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_r);
        if (isReload && impl->reloadShortcutHandler) {
            if (!Application::shared().isTerminating()) {
                auto handler = impl->reloadShortcutHandler;
                handler();
            }
            return TRUE;
        }
        if (modifiers != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q)
            return FALSE;
        if (impl->quitShortcutHandler && !Application::shared().isTerminating()) {
            auto handler = impl->quitShortcutHandler;
            handler();
        }
        return TRUE;
    }

    static gboolean configureEvent(GtkWidget*, GdkEventConfigure* event, Impl* impl)
    {
        impl->sizeReported({ event->width, event->height });
        return FALSE;
    }

    static gboolean propertyNotifyEvent(GtkWidget*, GdkEventProperty* event, Impl* impl)
    {
        if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
            impl->updateExtents();
        return FALSE;
    }

    static void map(GtkWidget*, Impl* impl) { impl->updateExtents(); }
};

Window::Window()
    : m_impl(std::make_unique<Impl>())
{
    auto& impl = *m_impl;
    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(impl.window), impl.clientWidth, impl.clientHeight);
    gtk_widget_add_events(impl.window, GDK_PROPERTY_CHANGE_MASK);

    impl.loadingBox.reset(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 12))));
    gtk_widget_set_halign(impl.loadingBox.get(), GTK_ALIGN_CENTER);
    gtk_widget_set_valign(impl.loadingBox.get(), GTK_ALIGN_CENTER);
    impl.loadingLabel = gtk_label_new(nullptr);
    impl.spinner = gtk_spinner_new();
    gtk_widget_set_size_request(impl.spinner, 32, 32);
    gtk_box_pack_start(GTK_BOX(impl.loadingBox.get()), impl.loadingLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(impl.loadingBox.get()), impl.spinner, FALSE, FALSE, 0);
    gtk_widget_show_all(impl.loadingBox.get());
    impl.showChild(impl.loadingBox.get());

    g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::deleteEvent), &impl);
    g_signal_connect(impl.window, "key-press-event", G_CALLBACK(Impl::keyPressEvent), &impl);
    g_signal_connect(impl.window, "configure-event", G_CALLBACK(Impl::configureEvent), &impl);
    g_signal_connect(impl.window, "property-notify-event", G_CALLBACK(Impl::propertyNotifyEvent), &impl);
    g_signal_connect_after(impl.window, "map", G_CALLBACK(Impl::map), &impl);
    gdk_event_handler_set(Impl::handleEvent, &impl, nullptr);
}

Window::~Window()
{
    auto& impl = *m_impl;
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(impl.window, &impl);
    // The page views belong to the pages: take the shown one out before the window goes.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl.window)); child && child != impl.loadingBox.get())
        gtk_container_remove(GTK_CONTAINER(impl.window), child);
    gtk_widget_destroy(impl.window);
}

GtkWidget* windowWidget(Window& window) { return window.impl().window; }

void Window::setTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(m_impl->window), title.c_str()); }

std::string Window::title() const
{
    const char* title = gtk_window_get_title(GTK_WINDOW(m_impl->window));
    return title ? title : "";
}

// GTK windows can always be dragged by their title bar, and a web view takes the pointer over
// the whole content area, so there is no background to drag by.
void Window::setMovableByWindowBackground(bool) { }
void Window::setMovable(bool) { }

void Window::setFrame(const Rect& frame)
{
    // The origin does not matter: every caller centres the window afterwards.
    auto& impl = *m_impl;
    GdkRectangle area = impl.workArea();
    impl.requestedWidth = clampedLength(frame.width, area.width);
    impl.requestedHeight = clampedLength(frame.height, area.height);
    impl.isCentred = false;
    impl.applyRequestedSize();
}

Rect Window::frame() const
{
    auto& impl = *m_impl;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(impl.window), &x, &y);
    return { static_cast<double>(x), static_cast<double>(y),
        static_cast<double>(impl.clientWidth + impl.extents.horizontal()),
        static_cast<double>(impl.clientHeight + impl.extents.vertical()) };
}

void Window::center() { m_impl->centre(); }

void Window::setContentView(WebView* view)
{
    m_contentView = view;
    if (view)
        m_impl->showChild(webViewWidget(*view), webViewFocusWidget(*view));
    else
        m_impl->showChild(m_impl->loadingBox.get());
}

void Window::orderOut() { gtk_widget_hide(m_impl->window); }

void Window::makeKeyAndOrderFront()
{
    gtk_widget_show(m_impl->window);
    gtk_window_present(GTK_WINDOW(m_impl->window));
}

bool Window::isVisible() const { return gtk_widget_get_visible(m_impl->window); }

void Window::setLoadingText(const std::string& text)
{
    gtk_label_set_text(GTK_LABEL(m_impl->loadingLabel), text.c_str());
}

bool Window::setIconFromFile(const std::string& path, std::string* errorDescription)
{
    using Pixbuf = GObjectPtr<GdkPixbuf>;
    auto fail = [&](GError* error) {
        GErrorPtr ownedError(error);
        if (errorDescription)
            *errorDescription = ownedError ? ownedError->message : "unreadable";
        return false;
    };
    int width = 0;
    int height = 0;
    if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height) || width <= 0 || height <= 0) {
        GError* error = nullptr;
        Pixbuf probe(gdk_pixbuf_new_from_file(path.c_str(), &error));
        if (!probe)
            return fail(error);
        width = gdk_pixbuf_get_width(probe.get());
        height = gdk_pixbuf_get_height(probe.get());
    }
    // The icon at its own size and at twice it, for screens at scale 1 and 2; a vector image is
    // drawn at each size, so both are sharp. A huge image is taken at an icon's size.
    constexpr int largestSize = 128;
    int longest = std::max(width, height);
    int baseWidth = longest > largestSize ? std::max(width * largestSize / longest, 1) : width;
    int baseHeight = longest > largestSize ? std::max(height * largestSize / longest, 1) : height;
    std::vector<Pixbuf> icons;
    for (int scale : { 1, 2 }) {
        GError* error = nullptr;
        Pixbuf icon(
            gdk_pixbuf_new_from_file_at_scale(path.c_str(), baseWidth * scale, baseHeight * scale, FALSE, &error));
        if (!icon)
            return fail(error);
        icons.push_back(std::move(icon));
    }
    GListPtr list;
    for (auto& icon : icons)
        list.reset(g_list_append(list.release(), icon.get()));
    gtk_window_set_icon_list(GTK_WINDOW(m_impl->window), list.get());
    // Alerts are windows of their own and carry the same icon.
    gtk_window_set_default_icon_list(list.get());
    return true;
}

void Window::setIconName(const std::string& name)
{
    gtk_window_set_icon_name(GTK_WINDOW(m_impl->window), name.c_str());
    gtk_window_set_default_icon_name(name.c_str());
}

void Window::setCloseRequestHandler(std::function<void()> handler) { m_impl->closeRequestHandler = std::move(handler); }

void Window::setQuitShortcutHandler(std::function<void()> handler) { m_impl->quitShortcutHandler = std::move(handler); }

void Window::setReloadShortcutHandler(std::function<void()> handler)
{
    m_impl->reloadShortcutHandler = std::move(handler);
}

}
