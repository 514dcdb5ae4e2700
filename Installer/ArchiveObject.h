#pragma once

#include "platform/web/ScriptClass.h"
#include "platform/web/ScriptObject.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Foyer {

class InstallerExtension;

// An extraction job: unpacks one archive into one directory on a thread of its own, and tells its
// page of the start, the success or failure, and the completion.
class ArchiveObject final : public ShellObject {
public:
    static std::shared_ptr<ArchiveObject> initWithSource(const std::string& source, const std::string& destination);

    const std::string& source() const { return m_source; }
    const std::string& destination() const { return m_destination; }
    // The page the object tells; it stays the page's to keep, and none once the page is gone.
    std::shared_ptr<InstallerExtension> delegate() const { return m_delegate.lock(); }
    void setDelegate(const std::shared_ptr<InstallerExtension>& delegate) { m_delegate = delegate; }

    ScriptValue onStart() const { return callback(m_onStart); }
    ScriptValue onFailure() const { return callback(m_onFailure); }
    ScriptValue onSuccess() const { return callback(m_onSuccess); }
    ScriptValue onComplete() const { return callback(m_onComplete); }
    ScriptValue onProgress() const { return callback(m_onProgress); }
    void setOnStart(const ScriptValue& value) { setCallback(m_onStart, value); }
    void setOnFailure(const ScriptValue& value) { setCallback(m_onFailure, value); }
    void setOnSuccess(const ScriptValue& value) { setCallback(m_onSuccess, value); }
    void setOnComplete(const ScriptValue& value) { setCallback(m_onComplete, value); }
    void setOnProgress(const ScriptValue& value) { setCallback(m_onProgress, value); }

    // Each call starts another run on a new thread.
    void start();

    // Termination: no notification is delivered any more, the engine stops between two blocks,
    // and this returns once every job thread has ended.
    static void stopAllAndWait();
    void documentDidEnd(const std::string& pageName) override;

    const ScriptClass& scriptClass() const override;

    ArchiveObject(const std::string& source, const std::string& destination);

private:
    static void threadFunc(std::shared_ptr<ArchiveObject>);
    ScriptValue callback(const ScriptValue& field) const;
    void setCallback(ScriptValue& field, const ScriptValue&);

    const std::string m_source;
    const std::string m_destination;
    // Set on the main thread, read by the job's threads: its runs stop, and tell nothing more.
    std::atomic<bool> m_isStopped { false };
    std::atomic<unsigned> m_runningCount { 0 };
    std::weak_ptr<InstallerExtension> m_delegate;
    mutable std::mutex m_callbackLock;
    ScriptValue m_onStart;
    ScriptValue m_onFailure;
    ScriptValue m_onSuccess;
    ScriptValue m_onComplete;
    ScriptValue m_onProgress;
};

// The event script for a progress notification without a callback.
struct ExtractionFigures;
std::string extractionProgressEventScript(
    const std::string& source, const std::string& destination, const ExtractionFigures&);

}
