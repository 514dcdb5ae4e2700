#include "Installer/ArchiveManager.h"
#include "Installer/ArchiveObject.h"
#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/ReceiptRecorder.h"
#include "Installer/RunObserver.h"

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

    // Which callback is set is read when the page hears the notification; the job's thread waits
    // until it has, and the main loop does not.
    void notify(WebView& view, ArchiveObject& job, const PageNotificationKind& kind, std::function<void()> handled)
    {
        sendPageNotification(view, kind, job,
            extractionEventScript(std::string(kind.eventName), job.source(), job.destination()), {},
            whenHandled(std::move(handled)));
    }

}

void InstallerExtension::extractionDidStart(ArchiveObject& job, std::function<void()> handled)
{
    m_run.jobBegan(&job, job.source(), job.destination());
    m_run.noteProgress();
    // The job waits for this: its entries are in the receipt before it writes the first.
    if (auto& receipt = ReceiptRecorder::shared(); receipt.recordsPath(job.destination())) {
        auto* engine = ArchiveManager::sharedInstance();
        if (auto names = engine ? engine->filesInArchive(job.source()) : std::nullopt)
            receipt.extractionStarted(&job, job.destination(), *names);
    }
    notify(*m_view, job, PageNotifications::extractionStart, std::move(handled));
}

void InstallerExtension::extractionDidFail(ArchiveObject& job, std::function<void()> handled)
{
    m_run.workEnded(&job, "failed");
    m_run.noteProgress();
    notify(*m_view, job, PageNotifications::extractionFailure, std::move(handled));
}

void InstallerExtension::extractionDidSucceed(ArchiveObject& job, std::function<void()> handled)
{
    m_run.workEnded(&job, "succeeded");
    m_run.noteProgress();
    notify(*m_view, job, PageNotifications::extractionSuccess, std::move(handled));
}

void InstallerExtension::extractionDidProgress(
    ArchiveObject& job, const ExtractionFigures& progress, std::function<void()> handled)
{
    sendPageNotification(*m_view, PageNotifications::extractionProgress, job,
        extractionProgressEventScript(job.source(), job.destination(), progress),
        { ScriptValue(progress.entriesDone), ScriptValue(progress.entriesTotal), ScriptValue(progress.bytesDone),
            ScriptValue(progress.bytesTotal) },
        whenHandled(std::move(handled)));
}

void InstallerExtension::extractionDidComplete(ArchiveObject& job, std::function<void()> handled)
{
    m_run.noteProgress();
    ReceiptRecorder::shared().extractionEnded(&job);
    notify(*m_view, job, PageNotifications::extractionCompletion, std::move(handled));
}

}
