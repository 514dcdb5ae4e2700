/*
 * Lists an archive's entries for a page, and turns an extraction job's notices into notifications
 * the page hears. extractFile hands out an unstarted job with this extension as its delegate; once
 * started, the job reports back through the extractionDid methods. Start, failure and success also
 * go into the unattended run's report, matched by the job's address. Each notice passes `handled`
 * on to the view, which releases the job's waiting thread.
 */
#include "Installer/ArchiveManager.h"
#include "Installer/ArchiveObject.h"
#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "Installer/UnattendedRun.h"

namespace Foyer {

ScriptValue InstallerExtension::filesInArchive(const std::string& path)
{
    // No engine and no answer from the engine look alike to the page: an empty value. An answer
    // without names gives an empty list instead.
    auto* engine = ArchiveManager::sharedInstance();
    auto names = engine ? engine->filesInArchive(path) : std::nullopt;
    if (!names)
        return {};
    ScriptList list;
    list.reserve(names->size());
    for (auto& name : *names)
        list.emplace_back(name);
    return ScriptValue(std::move(list));
}

ScriptValue InstallerExtension::extractFile(const std::string& path, const std::string& destination)
{
    // Not started: the page sets its callbacks, then calls "start". A bad path shows up later, as
    // the failure notification.
    auto job = ArchiveObject::initWithSource(path, destination);
    // Set before the page gets the job, so that "start" cannot run without a delegate.
    job->setDelegate(std::static_pointer_cast<InstallerExtension>(shared_from_this()));
    return ScriptValue(job);
}

namespace {

    struct ExtractionNotification {
        std::string_view callbackField;
        const char* relayFunction;
        const char* eventName;
    };

    constexpr ExtractionNotification startNotification { "onStart", "_onExtractionStart", "extractionStarted" };
    constexpr ExtractionNotification failureNotification { "onFailure", "_onExtractionFailure", "extractionFailed" };
    constexpr ExtractionNotification successNotification { "onSuccess", "_onExtractionSuccess", "extractionSucceeded" };
    constexpr ExtractionNotification completionNotification { "onComplete", "_onExtractionComplete",
        "extractionCompleted" };

    // Which callback is set is read when the page hears the notification; the job's thread waits
    // until it has, and the main loop does not.
    void deliver(
        WebView& view, ArchiveObject& job, const ExtractionNotification& notification, std::function<void()> handled)
    {
        // The notification shares ownership of the job, which so lives until the page has heard
        // it. The flag is ignored: `handled` must run whatever became of the notification, or the
        // job's thread stays waiting.
        view.notify(PageNotification(job.shared_from_this(), notification.callbackField, notification.relayFunction,
                        extractionEventScript(notification.eventName, job.source(), job.destination())),
            [handled = std::move(handled)](bool) { handled(); });
    }

}

void InstallerExtension::extractionDidStart(ArchiveObject& job, std::function<void()> handled)
{
    // The report comes before the delivery, because `handled` may run at once and let the job's
    // thread go on.
    UnattendedRun::shared().report().jobBegan(&job, job.source(), job.destination());
    UnattendedRun::shared().noteProgress();
    deliver(*m_view, job, startNotification, std::move(handled));
}

void InstallerExtension::extractionDidFail(ArchiveObject& job, std::function<void()> handled)
{
    UnattendedRun::shared().report().workEnded(&job, "failed");
    UnattendedRun::shared().noteProgress();
    deliver(*m_view, job, failureNotification, std::move(handled));
}

void InstallerExtension::extractionDidSucceed(ArchiveObject& job, std::function<void()> handled)
{
    UnattendedRun::shared().report().workEnded(&job, "succeeded");
    UnattendedRun::shared().noteProgress();
    deliver(*m_view, job, successNotification, std::move(handled));
}

void InstallerExtension::extractionDidProgress(
    ArchiveObject& job, const ExtractionFigures& progress, std::function<void()> handled)
{
    // Not through deliver, which takes no extra arguments. The order matters to the callback: 3 of
    // 10 entries and 500 of 2000 bytes arrive as 3, 10, 500, 2000.
    m_view->notify(PageNotification(job.shared_from_this(), "onProgress", "_onExtractionProgress",
                       extractionProgressEventScript(job.source(), job.destination(), progress),
                       { ScriptValue(progress.entriesDone), ScriptValue(progress.entriesTotal),
                           ScriptValue(progress.bytesDone), ScriptValue(progress.bytesTotal) }),
        [handled = std::move(handled)](bool) { handled(); });
}

void InstallerExtension::extractionDidComplete(ArchiveObject& job, std::function<void()> handled)
{
    // Adds no outcome to the report: the failure and success notices do that.
    UnattendedRun::shared().noteProgress();
    deliver(*m_view, job, completionNotification, std::move(handled));
}

}
