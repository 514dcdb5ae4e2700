/*
 * Decides whether a web process crash should restart the shell with the renderer switched off. The
 * drawn-page note and the restart functions set beforehand determine the answer, and once a
 * restart is under way further crashes just get true, without scheduling a second one.
 */
#include "platform/web/RendererFallback.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include <cstdlib>
#include <string>
#include <string_view>

namespace Foyer::RendererFallback {

namespace {
    constexpr const char* rendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
    bool s_pageDrawn = false;
    bool s_restarting = false;
    std::function<bool()> s_canRestart;
    std::function<void(const char*, const char*)> s_restart;
}

void setRestart(std::function<bool()> canRestart, std::function<void(const char* name, const char* value)> restart)
{
    s_canRestart = std::move(canRestart);
    s_restart = std::move(restart);
}

void notePageDrawn() { s_pageDrawn = true; }

bool restartIfRendererFailed()
{
    if (s_restarting)
        return true;
    const char* off = std::getenv(rendererSwitch);
    // Unset, empty and "0" all mean the renderer is still on. Any other value, such as the "1"
    // passed below, rules out another restart.
    if (s_pageDrawn || (off && *off && std::string_view(off) != "0") || !s_restart || !s_canRestart())
        return false;
    s_restarting = true;
    systemLog("The web view's DMA-BUF renderer failed before the first page was drawn; starting again "
              "without it ("
        + std::string(rendererSwitch) + "=1)");
    // After every view has heard of the crash, so that none waits on the process that is gone.
    MainThread::dispatch([] { s_restart(rendererSwitch, "1"); });
    return true;
}

}
