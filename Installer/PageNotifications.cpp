/*
 * Builds the small script functions that call a page's callbacks, and sends single notifications
 * to a web view. Sending packs the object, the kind's names, the event script and the relay's
 * arguments into a PageNotification and hands it, with the completion, to the view. A kind not
 * heard while quitting is instead answered with false at once when the application is terminating.
 */
#include "Installer/PageNotifications.h"

#include "platform/desktop/Application.h"
#include "platform/web/ScriptClass.h"

namespace Foyer {

std::string relayScript(const PageNotificationKind& kind)
{
    std::string parameters = "obj";
    for (auto name : kind.argumentNames) {
        parameters += ", ";
        parameters += name;
    }
    // For downloadData this gives "function _onDownloadData(obj, length) {obj.onData(obj,
    // length);};".
    return "function " + std::string(kind.relayFunction) + "(" + parameters + ") {obj."
        + std::string(kind.callbackField) + "(" + parameters + ");};";
}

std::vector<std::string> relayScripts(std::string_view className)
{
    std::vector<std::string> scripts;
    for (auto* kind : PageNotifications::all) {
        if (kind->className == className)
            scripts.push_back(relayScript(*kind));
    }
    return scripts;
}

void sendPageNotification(WebView& view, const PageNotificationKind& kind, ShellObject& object, std::string eventScript,
    ScriptArguments relayArguments, NotificationCompletion completion)
{
    // A quitting shell tells pages nothing more but "pluginUninit".
    if (!kind.isHeardWhileQuitting && Application::shared().isTerminating()) {
        completion(false);
        return;
    }
    PageNotification notification(object.shared_from_this(), kind.callbackField, std::string(kind.relayFunction),
        std::move(eventScript), std::move(relayArguments));
    notification.isStreamed = kind.isStreamed;
    view.notify(std::move(notification), std::move(completion));
}

NotificationCompletion whenHandled(std::function<void()> handled)
{
    return [handled = std::move(handled)](bool) { handled(); };
}

}
