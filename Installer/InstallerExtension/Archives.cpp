#include "Installer/ArchiveManager.h"
#include "Installer/ArchiveObject.h"
#include "Installer/InstallerExtension.h"

namespace Foyer {

ScriptValue InstallerExtension::filesInArchive(const std::string& path)
{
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
    job->setDelegate(this);
    return ScriptValue(job);
}

namespace {

    struct ExtractionNotification {
        ScriptValue (ArchiveObject::*callback)() const;
        const char* relayFunction;
        const char* eventName;
    };

    constexpr ExtractionNotification startNotification { &ArchiveObject::onStart, "_onExtractionStart", "extractionStarted" };
    constexpr ExtractionNotification failureNotification { &ArchiveObject::onFailure, "_onExtractionFailure", "extractionFailed" };
    constexpr ExtractionNotification successNotification { &ArchiveObject::onSuccess, "_onExtractionSuccess", "extractionSucceeded" };
    constexpr ExtractionNotification completionNotification { &ArchiveObject::onComplete, "_onExtractionComplete", "extractionCompleted" };

    void deliver(WebView& view, ArchiveObject& job, const ExtractionNotification& notification)
    {
        // Which callback is set is read now, when the notification reaches the main thread.
        if (!(job.*notification.callback)().isNull()) {
            view.callFunction(notification.relayFunction, { ScriptValue(std::static_pointer_cast<ArchiveObject>(job.shared_from_this())) }, Delivery::WhenIdle);
            return;
        }
        view.evaluateScript(extractionEventScript(notification.eventName, job.source(), job.destination()), Delivery::WhenIdle);
    }

}

void InstallerExtension::extractionDidStart(ArchiveObject& job)
{
    deliver(*m_view, job, startNotification);
}

void InstallerExtension::extractionDidFail(ArchiveObject& job)
{
    deliver(*m_view, job, failureNotification);
}

void InstallerExtension::extractionDidSucceed(ArchiveObject& job)
{
    deliver(*m_view, job, successNotification);
}

void InstallerExtension::extractionDidComplete(ArchiveObject& job)
{
    deliver(*m_view, job, completionNotification);
}

}
