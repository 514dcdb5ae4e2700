#pragma once

#include "platform/web/ScriptClass.h"
#include <cstdint>
#include <memory>
#include <string>

namespace Foyer {

class InstallerExtension;

// One download of one URL into one file, made for a page: probed at creation, then started,
// paused, resumed and cancelled by the page, telling its delegate of each step.
class DownloadObject final : public ShellObject {
public:
    // None when the probe fails.
    static std::shared_ptr<DownloadObject> initWithSource(const std::string& source, const std::string& destination);
    ~DownloadObject() override;

    void start();
    void pause();
    void resume();
    void cancel();

    InstallerExtension* delegate() const { return m_delegate; }
    void setDelegate(InstallerExtension* delegate) { m_delegate = delegate; }

    const std::string& source() const { return m_source; }
    const std::string& destination() const { return m_destination; }
    int64_t length() const { return m_length; }
    uint64_t receivedLength() const { return m_receivedLength; }
    const std::string& MIMEType() const { return m_MIMEType; }

    ScriptValue onStart() const { return m_onStart; }
    ScriptValue onData() const { return m_onData; }
    ScriptValue onFailure() const { return m_onFailure; }
    ScriptValue onSuccess() const { return m_onSuccess; }
    ScriptValue onComplete() const { return m_onComplete; }
    void setOnStart(const ScriptValue& value) { m_onStart = value; }
    void setOnData(const ScriptValue& value) { m_onData = value; }
    void setOnFailure(const ScriptValue& value) { m_onFailure = value; }
    void setOnSuccess(const ScriptValue& value) { m_onSuccess = value; }
    void setOnComplete(const ScriptValue& value) { m_onComplete = value; }

    const ScriptClass& scriptClass() const override;

    DownloadObject(const std::string& source, const std::string& destination);

private:
    std::string m_source;
    std::string m_destination;
    int64_t m_length { 0 };
    uint64_t m_receivedLength { 0 };
    std::string m_MIMEType;
    ScriptValue m_onStart;
    ScriptValue m_onData;
    ScriptValue m_onFailure;
    ScriptValue m_onSuccess;
    ScriptValue m_onComplete;
    InstallerExtension* m_delegate { nullptr };
};

}
