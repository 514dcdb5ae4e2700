#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"

namespace Foyer {

ScriptValue InstallerExtension::downloadFile(const std::string& url, const std::string& destination)
{
    // Not started: the page sets its callbacks, then calls "start".
    auto download = DownloadObject::initWithSource(url, destination);
    if (!download)
        return ScriptValue(nullptr);
    download->setDelegate(this);
    return ScriptValue(download);
}

namespace {

    ScriptValue scriptValueOf(DownloadObject& download)
    {
        return ScriptValue(std::static_pointer_cast<DownloadObject>(download.shared_from_this()));
    }

    struct DownloadNotification {
        ScriptValue (DownloadObject::*callback)() const;
        const char* relayFunction;
        const char* eventName;
    };

    constexpr DownloadNotification startNotification { &DownloadObject::onStart, "_onDownloadStart",
        "downloadStarted" };
    constexpr DownloadNotification successNotification { &DownloadObject::onSuccess, "_onDownloadSuccess",
        "downloadSuccess" };
    constexpr DownloadNotification completionNotification { &DownloadObject::onComplete, "_onDownloadComplete",
        "downloadComplete" };

    // Which callback is set is read now, when the notification is made; so are the values.
    void deliver(WebView& view, DownloadObject& download, const DownloadNotification& notification)
    {
        if (!(download.*notification.callback)().isNull()) {
            view.callFunction(notification.relayFunction, { scriptValueOf(download) }, Delivery::WhenIdle);
            return;
        }
        view.evaluateScript(downloadEventScript(notification.eventName, download), Delivery::WhenIdle);
    }

}

void InstallerExtension::downloadDidBegin(DownloadObject& download) { deliver(*m_view, download, startNotification); }

void InstallerExtension::downloadDidReceiveDataOfLength(DownloadObject& download, uint64_t length)
{
    // One notice per chunk, streamed: the page is not waited for, only kept from falling far behind.
    if (!download.onData().isNull()) {
        m_view->callFunction("_onDownloadData", { scriptValueOf(download), ScriptValue(length) }, Delivery::Streamed);
        return;
    }
    m_view->evaluateScript(downloadDataEventScript(download, length), Delivery::Streamed);
}

void InstallerExtension::downloadDidFailWithError(DownloadObject& download, const std::string& errorDescription)
{
    if (!download.onFailure().isNull())
        m_view->callFunction(
            "_onDownloadFailure", { scriptValueOf(download), ScriptValue(errorDescription) }, Delivery::WhenIdle);
    else
        m_view->evaluateScript(downloadFailureEventScript(download, errorDescription), Delivery::WhenIdle);
    deliver(*m_view, download, completionNotification);
}

void InstallerExtension::downloadDidFinish(DownloadObject& download)
{
    deliver(*m_view, download, successNotification);
    deliver(*m_view, download, completionNotification);
}

}
