#include "platform/web/RendererFallback.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Log.h"
#include "platform/foundation/MainThread.h"
#include <cstdlib>

namespace Foyer::RendererFallback {

namespace {
    constexpr const char* rendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
    bool s_pageDrawn = false;
    bool s_restarting = false;
}

void notePageDrawn() { s_pageDrawn = true; }

bool restartIfRendererFailed()
{
    if (s_restarting)
        return true;
    const char* off = std::getenv(rendererSwitch);
    if (s_pageDrawn || (off && *off && std::string_view(off) != "0") || Application::shared().isTerminating())
        return false;
    s_restarting = true;
    systemLog("The web view's DMA-BUF renderer failed before the first page was drawn; starting again "
              "without it ("
        + std::string(rendererSwitch) + "=1)");
    // After every view has heard of the crash, so that none waits on the process that is gone.
    MainThread::dispatch([] { Application::shared().restart(rendererSwitch, "1"); });
    return true;
}

}
