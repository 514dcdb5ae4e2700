#pragma once

#include "platform/network/Transfer.h"
#include "platform/web/ScriptClass.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Foyer {

class InstallerExtension;
class RunObserver;

// One download of one URL into one file, made for a page: probed at creation, then started,
// paused, resumed and cancelled by the page, telling its delegate of each step.
class DownloadObject final : public ShellObject, private TransferClient {
public:
    // None when the probe fails, with its reason in `errorDescription`.
    static std::shared_ptr<DownloadObject> initWithSource(
        const std::string& source, const std::string& destination, std::string* errorDescription = nullptr);
    ~DownloadObject() override;

    void start();
    void pause();
    void resume();
    void cancel();

    // On quit: every transfer stops, silently, and every file that did not finish goes (a partial
    // file would outlive what could continue it and push the next run's file to another name);
    // no transfer starts while the application terminates.
    static void cancelAll();
    void documentDidEnd(const std::string& pageName) override;

    // The page the object tells; it stays the page's to keep, and none once the page is gone.
    std::shared_ptr<InstallerExtension> delegate() const { return m_delegate.lock(); }
    // The page it reports to, and the run that hears of it, even after the page is gone.
    void setDelegate(const std::shared_ptr<InstallerExtension>&);

    const std::string& source() const { return m_source; }
    const std::string& destination() const { return m_destination; }
    int64_t length() const { return m_length; }
    // What the page has heard of: inside an "onData" call, the sum of the lengths reported so far,
    // this chunk's included, however many notices are still on their way.
    uint64_t receivedLength() const { return m_reportedLength; }
    // What the transfer has written so far: the values a notification made now shows.
    uint64_t bytesReceived() const { return m_receivedLength; }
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
    uint64_t noticeGeneration() const override { return m_generation; }

    // Unprobed: `length` 0 and no MIME type. The destination rule applies.
    DownloadObject(const std::string& source, const std::string& destination);

private:
    bool isRunning() const;
    void beginTransfer(std::shared_ptr<Transfer>);
    void stopTransfer();
    // What the page has not heard of is no longer counted, nor kept in the file to continue.
    void forgetUnreportedData();
    void dataNoticeDidEnd(uint64_t generation, uint64_t length, bool isDelivered);
    // Reads from the network only while the page keeps up: its start notice handled, and no more
    // than a few data notices in hand.
    void updateReading();
    void abandon();

    void transferDidBegin(Transfer&) override;
    void transferWillSendRequest(Transfer&, bool isRedirection) override;
    void transferDidReceiveResponse(Transfer&, std::optional<int> statusCode) override;
    bool transferShouldDecodeSourceDataOfMIMEType(Transfer&, const std::string& MIMEType) override;
    void transferDidCreateDestination(Transfer&, const std::string& path) override;
    void transferDidRestart(Transfer&) override;
    void transferDidReceiveData(Transfer&, uint64_t length) override;
    void transferWillRetry(Transfer&, const TransferRetry&) override;
    void transferDidFinish(Transfer&) override;
    void transferDidFailWithError(Transfer&, const std::string& errorDescription) override;

    std::string m_source;
    std::string m_destination;
    int64_t m_length { 0 };
    uint64_t m_receivedLength { 0 };
    uint64_t m_reportedLength { 0 };
    // The transfer run the notices come from: each start or resume is a new one.
    uint64_t m_generation { 0 };
    unsigned m_dataNoticesInFlight { 0 };
    bool m_isAwaitingStartNotice { false };
    std::weak_ptr<Transfer> m_heldTransfer;
    std::string m_MIMEType;
    ScriptValue m_onStart;
    ScriptValue m_onData;
    ScriptValue m_onFailure;
    ScriptValue m_onSuccess;
    ScriptValue m_onComplete;
    std::weak_ptr<InstallerExtension> m_delegate;
    RunObserver* m_run;
    std::shared_ptr<Transfer> m_download;
    std::optional<TransferResumeData> m_resumeData;
    // The file a transfer of this object wrote and did not finish, while it is on disk.
    std::string m_partialFile;
    // A running transfer always has a live object to report to, whoever else lets it go.
    std::shared_ptr<DownloadObject> m_keepAlive;
};

// A URL as a log line may hold it: on one line, and without a password it carries.
std::string loggableURL(std::string url);

// The event scripts of the notifications that find no callback: strings go in as data.
std::string downloadEventScript(const std::string& eventName, const DownloadObject&);
std::string downloadDataEventScript(const DownloadObject&, uint64_t received);
std::string downloadFailureEventScript(const DownloadObject&, const std::string& errorDescription);

}
