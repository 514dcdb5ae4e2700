#include "Installer/ArchiveObject.h"

#include "Installer/ArchiveManager.h"
#include "Installer/InstallerExtension.h"
#include "Installer/ScriptExposure.h"
#include "platform/foundation/MainThread.h"
#include <atomic>
#include <condition_variable>
#include <thread>

namespace Foyer {

namespace {

    std::atomic<bool> s_isStopping { false };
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

const ScriptClass& ArchiveObject::scriptClass() const
{
    return archiveObjectScriptClass();
}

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

void ArchiveObject::start()
{
    if (s_isStopping)
        return;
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
            if (auto delegate = job->delegate())
                ((*delegate).*notification)(*job, std::move(handled));
            else
                handled();
        });
    };
    deliver(&InstallerExtension::extractionDidStart);
    bool succeeded = false;
    if (!s_isStopping) {
        auto* engine = ArchiveManager::sharedInstance();
        succeeded = engine && engine->extractArchive(job->source(), job->destination(), &s_isStopping);
    }
    deliver(succeeded ? &InstallerExtension::extractionDidSucceed : &InstallerExtension::extractionDidFail);
    deliver(&InstallerExtension::extractionDidComplete);

    // Released off the main thread's watch: the page values it holds go with the last holder.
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

}
