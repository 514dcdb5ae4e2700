#pragma once

#include "platform/foundation/Geometry.h"
#include <functional>
#include <memory>
#include <string>

namespace Foyer {

class WebView;

// The main window. Its frame is the outer size: the client area plus what a window manager adds.
class Window {
public:
    Window();
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void setTitle(const std::string&);
    std::string title() const;
    void setMovableByWindowBackground(bool);
    void setMovable(bool);

    // Sizes the window so its outer frame is `frame`'s size, clamped to what the screen can hold.
    void setFrame(const Rect&);
    Rect frame() const;
    void center();

    // The view alone fills the content area. Null shows the loading state again.
    void setContentView(WebView*);
    WebView* contentView() const { return m_contentView; }

    void orderOut();
    void makeKeyAndOrderFront();
    bool isVisible() const;

    // The loading state shown until the first page is: the bundle's name and a spinner.
    void setLoadingText(const std::string&);

    // Any image GdkPixbuf reads (PNG, SVG, ...); false, with the reason, when it cannot be read.
    bool setIconFromFile(const std::string& path, std::string* errorDescription = nullptr);
    // An icon of the desktop's icon theme.
    void setIconName(const std::string&);

    // The user asked to close the window; the window stays until the handler has ended the process.
    void setCloseRequestHandler(std::function<void()>);
    // Ctrl+Q.
    void setQuitShortcutHandler(std::function<void()>);
    // F5 and Ctrl+R, the keys that reload a page in a browser. Without a handler the page gets them.
    void setReloadShortcutHandler(std::function<void()>);

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
    WebView* m_contentView { nullptr };
};

}
