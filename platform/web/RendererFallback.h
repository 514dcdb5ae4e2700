#pragma once

#include <functional>

namespace Foyer::RendererFallback {

// WebKitGTK's DMA-BUF renderer fails to start with some GPU drivers: the pages' web process
// crashes before anything is drawn. The shell then starts again with the renderer off.

// How the shell starts again with an environment variable set, and whether it can now (not while
// it is ending anyway); until it is given, a crash is only a crash.
void setRestart(std::function<bool()> canRestart, std::function<void(const char* name, const char* value)> restart);

// A loaded page has been drawn in the window: later crashes are the page's, not the renderer's.
void notePageDrawn();

// Called for a web process that crashed. When nothing was drawn yet and the renderer is still on,
// logs one line and ends the shell, which starts again with the renderer off; answers whether
// it did.
bool restartIfRendererFailed();

}
