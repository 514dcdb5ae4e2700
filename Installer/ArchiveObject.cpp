#include "Installer/ArchiveObject.h"

#include "Installer/ArchiveManager.h"
#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/ScriptExposure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace Foyer {

namespace {

    std::atomic<bool> s_isStopping { false };

    // The least time between two progress notices: ten a second at most, and the last at once.
    constexpr auto progressInterval = std::chrono::milliseconds(100);
    std::mutex s_runningLock;
    std::condition_variable s_runningCondition;
    unsigned s_runningCount { 0 };

}

ArchiveObject::ArchiveObject(const std::string& source, const std::string& destination)
    : m_source(source)
    , m_destination(destination)
{
}

std::shared_ptr<ArchiveObject> ArchiveObject::initWithSource(const std::string& source, const std::string& destination)
{
    return std::make_shared<ArchiveObject>(source, destination);
}

const ScriptClass& ArchiveObject::scriptClass() const { return archiveObjectScriptClass(); }

ScriptValue ArchiveObject::callback(const ScriptValue& field) const
{
    std::lock_guard lock(m_callbackLock);
    return field;
}

void ArchiveObject::setCallback(ScriptValue& field, const ScriptValue& value)
{
    std::lock_guard lock(m_callbackLock);
    field = value;
}

void ArchiveObject::documentDidEnd(const std::string& pageName)
{
    m_isStopped = true;
    if (m_runningCount)
        systemLog(pageName + ": the document that made extraction job " + m_source + " is gone; it is stopped");
}

void ArchiveObject::start()
{
    if (s_isStopping || m_isStopped)
        return;
    ++m_runningCount;
    {
        std::lock_guard lock(s_runningLock);
        ++s_runningCount;
    }
    // The thread holds the job: a started job lives until its run has ended.
    std::thread(threadFunc, std::static_pointer_cast<ArchiveObject>(shared_from_this())).detach();
}

void ArchiveObject::threadFunc(std::shared_ptr<ArchiveObject> job)
{
    // The delegate is looked up afresh, on the main thread, for each notification.
    auto deliver = [&](void (InstallerExtension::*notification)(ArchiveObject&, std::function<void()>)) {
        MainThread::runAndWaitForCompletion([&](std::function<void()> handled) {
            if (auto delegate = job->delegate(); delegate && !job->m_isStopped)
                ((*delegate).*notification)(*job, std::move(handled));
            else
                handled();
        });
    };
    deliver(&InstallerExtension::extractionDidStart);
    bool succeeded = false;
    if (!s_isStopping && !job->m_isStopped) {
        // The engine only counts; a reporter beside it tells the page at most ten times a second,
        // handed over in order with the other notifications but not waited for: a page's round
        // trip would slow the unpacking itself.
        ExtractionProgress progress;
        std::optional<ExtractionFigures> told;
        auto tellFigures = [&](const ExtractionFigures& figures) {
            told = figures;
            MainThread::runAndWait([&] {
                if (auto delegate = job->delegate(); delegate && !job->m_isStopped)
                    delegate->extractionDidProgress(*job, figures, [] {});
            });
        };
        auto tell = [&] {
            if (auto figures = progress.figures(); told != figures)
                tellFigures(figures);
        };
        std::mutex reporterLock;
        std::condition_variable reporterWakes;
        bool isExtracting = true;
        std::thread reporter([&] {
            std::unique_lock lock(reporterLock);
            while (!reporterWakes.wait_for(lock, progressInterval, [&] { return !isExtracting; })) {
                lock.unlock();
                // The engine watches the job's own flag; quitting stops every job.
                if (s_isStopping)
                    job->m_isStopped = true;
                else if (!job->m_isStopped)
                    tell();
                lock.lock();
            }
        });
        auto* engine = ArchiveManager::sharedInstance();
        std::string failure = "the archive library cannot be loaded";
        succeeded = engine
            && engine->extractArchive(job->source(), job->destination(), &job->m_isStopped, &failure, &progress);
        // The page hears only that it failed; its author reads why here. A stopped job said so.
        if (!succeeded && !job->m_isStopped)
            systemLog("Extraction of " + job->source() + " into " + job->destination() + " failed: " + failure);
        {
            std::lock_guard lock(reporterLock);
            isExtracting = false;
        }
        reporterWakes.notify_all();
        reporter.join();
        // Once at the end, whatever was told before: the figures where they stopped.
        if (!s_isStopping && !job->m_isStopped && (told || progress.figures() != ExtractionFigures {}))
            tellFigures(progress.figures());
    }
    deliver(succeeded ? &InstallerExtension::extractionDidSucceed : &InstallerExtension::extractionDidFail);
    deliver(&InstallerExtension::extractionDidComplete);

    // Released off the main thread's watch: the page values it holds go with the last holder.
    --job->m_runningCount;
    MainThread::runAndWait([&] { job.reset(); });
    std::lock_guard lock(s_runningLock);
    --s_runningCount;
    s_runningCondition.notify_all();
}

void ArchiveObject::stopAllAndWait()
{
    s_isStopping = true;
    MainThread::stopHandOvers();
    std::unique_lock lock(s_runningLock);
    s_runningCondition.wait(lock, [] { return !s_runningCount; });
}

std::string extractionProgressEventScript(
    const std::string& source, const std::string& destination, const ExtractionFigures& progress)
{
    return EventScript(PageNotifications::extractionProgress.eventName)
        .string("source", source)
        .string("destination", destination)
        .number("entriesDone", progress.entriesDone)
        .number("entriesTotal", progress.entriesTotal)
        .number("bytesDone", progress.bytesDone)
        .number("bytesTotal", progress.bytesTotal)
        .script();
}

}
