#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/UnattendedRun.h"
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
    return ScriptValue(download);
}

namespace {

    struct DownloadNotification {
        std::string_view callbackField;
        const char* relayFunction;
        const char* eventName;
    };

    constexpr DownloadNotification startNotification { "onStart", "_onDownloadStart", "downloadStarted" };
    constexpr DownloadNotification dataNotification { "onData", "_onDownloadData", "downloadStarted" };
    constexpr DownloadNotification failureNotification { "onFailure", "_onDownloadFailure", "downloadFailed" };
    constexpr DownloadNotification successNotification { "onSuccess", "_onDownloadSuccess", "downloadSuccess" };
    constexpr DownloadNotification completionNotification { "onComplete", "_onDownloadComplete", "downloadComplete" };

    // The values are read now, when the notification is made; which callback is set, when the
    // page hears it.
    PageNotification notificationOf(DownloadObject& download, const DownloadNotification& notification,
        std::string eventScript, ScriptArguments extraArguments = {})
    {
        return PageNotification(download.shared_from_this(), notification.callbackField, notification.relayFunction,
            std::move(eventScript), std::move(extraArguments));
    }

}

void InstallerExtension::downloadDidBegin(DownloadObject& download, std::function<void()> handled)
{
    UnattendedRun::shared().report().downloadBegan(&download, download.source(), download.destination());
    UnattendedRun::shared().noteProgress();
    notifyPage(notificationOf(download, startNotification, downloadEventScript(startNotification.eventName, download)),
        [handled = std::move(handled)](bool) { handled(); });
}

void InstallerExtension::downloadDidReceiveDataOfLength(
    DownloadObject& download, uint64_t length, NotificationCompletion completion)
{
    UnattendedRun::shared().noteProgress();
    // One notice per chunk, streamed: the page is not waited for, only kept from falling far behind.
    auto notification = notificationOf(
        download, dataNotification, downloadDataEventScript(download, length), { ScriptValue(length) });
    notification.isStreamed = true;
    notifyPage(std::move(notification), std::move(completion));
}

void InstallerExtension::downloadDidFailWithError(
    DownloadObject& download, const std::string& errorDescription, std::function<void()> handled)
{
    UnattendedRun::shared().report().workEnded(&download, "failed: " + errorDescription);
    UnattendedRun::shared().noteProgress();
    notifyPage(notificationOf(download, failureNotification, downloadFailureEventScript(download, errorDescription),
                   { ScriptValue(errorDescription) }),
        [](bool) {});
    notifyPage(notificationOf(
                   download, completionNotification, downloadEventScript(completionNotification.eventName, download)),
        [handled = std::move(handled)](bool) { handled(); });
}

void InstallerExtension::downloadDidFinish(DownloadObject& download, std::function<void()> handled)
{
    UnattendedRun::shared().report().workEnded(&download, "finished");
    UnattendedRun::shared().noteProgress();
    notifyPage(
        notificationOf(download, successNotification, downloadEventScript(successNotification.eventName, download)),
        [](bool) {});
    notifyPage(notificationOf(
                   download, completionNotification, downloadEventScript(completionNotification.eventName, download)),
        [handled = std::move(handled)](bool) { handled(); });
}

}
