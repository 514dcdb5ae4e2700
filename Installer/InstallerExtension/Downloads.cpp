#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/ReceiptRecorder.h"
#include "Installer/RunObserver.h"
#include "platform/foundation/Log.h"

namespace Foyer {

ScriptValue InstallerExtension::downloadFile(const std::string& url, const std::string& destination)
{
    // Not started: the page sets its callbacks, then calls "start".
    std::string failure;
    auto download = DownloadObject::initWithSource(url, destination, &failure);
    if (!download) {
        // The line before says why, not which call or which URL: the author needs both.
        systemLog(m_extensionName + ": installer.download(" + loggableURL(url) + ") gives null: " + failure);
        return ScriptValue(nullptr);
    }
    download->setDelegate(std::static_pointer_cast<InstallerExtension>(shared_from_this()));
    ReceiptRecorder::shared().downloadMade(download.get(), download->destination());
    return ScriptValue(download);
}

namespace {

    // Either way a download ends, the page hears that it did once it heard how.
    void notifyCompletion(WebView& view, DownloadObject& download, std::function<void()> handled)
    {
        auto& kind = PageNotifications::downloadCompletion;
        sendPageNotification(view, kind, download, downloadEventScript(std::string(kind.eventName), download), {},
            whenHandled(std::move(handled)));
    }

}

void InstallerExtension::downloadDidBegin(DownloadObject& download, std::function<void()> handled)
{
    m_run.downloadBegan(&download, download.source(), download.destination());
    m_run.noteProgress();
    auto& kind = PageNotifications::downloadStart;
    sendPageNotification(*m_view, kind, download, downloadEventScript(std::string(kind.eventName), download), {},
        whenHandled(std::move(handled)));
}

void InstallerExtension::downloadDidReceiveDataOfLength(
    DownloadObject& download, uint64_t length, NotificationCompletion completion)
{
    m_run.noteProgress();
    // One notice per chunk, streamed: the page is not waited for, only kept from falling far behind.
    sendPageNotification(*m_view, PageNotifications::downloadData, download, downloadDataEventScript(download, length),
        { ScriptValue(length) }, std::move(completion));
}

void InstallerExtension::downloadDidFailWithError(
    DownloadObject& download, const std::string& errorDescription, std::function<void()> handled)
{
    m_run.workEnded(&download, "failed: " + errorDescription);
    m_run.noteProgress();
    sendPageNotification(*m_view, PageNotifications::downloadFailure, download,
        downloadFailureEventScript(download, errorDescription), { ScriptValue(errorDescription) }, [](bool) {});
    notifyCompletion(*m_view, download, std::move(handled));
}

void InstallerExtension::downloadDidFinish(DownloadObject& download, std::function<void()> handled)
{
    m_run.workEnded(&download, "finished");
    ReceiptRecorder::shared().downloadFinished(&download, download.destination());
    m_run.noteProgress();
    auto& kind = PageNotifications::downloadSuccess;
    sendPageNotification(
        *m_view, kind, download, downloadEventScript(std::string(kind.eventName), download), {}, [](bool) {});
    notifyCompletion(*m_view, download, std::move(handled));
}

}
