#include "Installer/DownloadObject.h"

#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/RunObserver.h"
#include "Installer/ScriptExposure.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/Log.h"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace Foyer {

namespace {

    // Data notices a page may have in hand at once before the transfer stops reading.
    constexpr unsigned dataNoticeBound = 8;

    // An existing directory receives the file under the source's last slash-separated
    // component, the source read as plain text: a query stays in the name, escapes stay as
    // they are. A source ending in a slash names the directory itself.
    std::string destinationFor(const std::string& source, const std::string& destination)
    {
        std::error_code error;
        if (!std::filesystem::is_directory(destination, error))
            return destination;
        if (source.empty() || source.back() == '/')
            return destination;
        std::string name = source.substr(source.rfind('/') + 1);
        std::string directory = destination;
        while (directory.size() > 1 && directory.back() == '/')
            directory.pop_back();
        return directory == "/" ? "/" + name : directory + "/" + name;
    }

    // Removes whatever is there, a directory with its contents; a failure changes nothing.
    void removeItem(const std::string& path)
    {
        std::error_code error;
        if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
            removeTree(path);
    }

    std::string secondsText(std::chrono::milliseconds delay)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(delay.count()) / 1000.0);
        return text;
    }

    // Every object alive, paused ones too: quitting reaches them all.
    std::set<DownloadObject*> s_downloads;

    // Quitting has stopped every transfer: one begun now would leave its partial file behind.
    bool isQuitting() { return Application::shared().isTerminating(); }

}

std::string loggableURL(std::string url)
{
    auto scheme = url.find("://");
    if (scheme != std::string::npos) {
        auto authorityEnd = url.find_first_of("/?#", scheme + 3);
        auto at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
        auto colon = url.find(':', scheme + 3);
        if (at != std::string::npos && at > scheme && colon < at)
            url.replace(colon + 1, at - colon - 1, "***");
    }
    for (size_t at = 0; (at = url.find_first_of("\r\n", at)) != std::string::npos;)
        url.replace(at, 1, "\\n"), at += 2;
    return url;
}

DownloadObject::DownloadObject(const std::string& source, const std::string& destination)
    : m_source(source)
    , m_destination(destinationFor(source, destination))
    , m_run(&RunObserver::none())
{
    s_downloads.insert(this);
}

void DownloadObject::setDelegate(const std::shared_ptr<InstallerExtension>& delegate)
{
    m_delegate = delegate;
    m_run = &delegate->runObserver();
}

DownloadObject::~DownloadObject()
{
    s_downloads.erase(this);
    if (m_download)
        m_download->cancel();
}

void DownloadObject::cancelAll()
{
    // Held while each lets go of its transfer, which may be all that keeps it.
    std::vector<std::shared_ptr<ShellObject>> downloads;
    for (auto* download : s_downloads) {
        if (auto held = download->weak_from_this().lock())
            downloads.push_back(std::move(held));
    }
    for (auto& download : downloads)
        std::static_pointer_cast<DownloadObject>(download)->abandon();
}

void DownloadObject::abandon()
{
    std::string writing = m_download ? m_download->writtenPath() : std::string();
    bool isUnfinished = isRunning();
    stopTransfer();
    // A finished file stays: it is the download's result, whatever the page does with it next.
    if (isUnfinished && !writing.empty())
        removeItem(writing);
    if (!m_partialFile.empty() && m_partialFile != writing)
        removeItem(m_partialFile);
    m_partialFile.clear();
    m_resumeData.reset();
    m_keepAlive.reset();
}

std::shared_ptr<DownloadObject> DownloadObject::initWithSource(
    const std::string& source, const std::string& destination, std::string* errorDescription)
{
    auto download = std::make_shared<DownloadObject>(source, destination);
    auto probe = sendProbe(source);
    if (!probe.response) {
        systemLog("sendSynchronousRequest:returningResponse:error has failed: " + probe.errorDescription);
        if (errorDescription)
            *errorDescription = probe.errorDescription;
        return nullptr;
    }
    download->m_length = probe.response->expectedContentLength;
    download->m_MIMEType = probe.response->MIMEType;
    return download;
}

const ScriptClass& DownloadObject::scriptClass() const { return downloadObjectScriptClass(); }

bool DownloadObject::isRunning() const { return m_download && !m_download->isDone(); }

void DownloadObject::beginTransfer(std::shared_ptr<Transfer> transfer)
{
    m_download = std::move(transfer);
    ++m_generation;
    m_keepAlive = std::static_pointer_cast<DownloadObject>(shared_from_this());
}

void DownloadObject::stopTransfer()
{
    if (m_download)
        m_download->cancel();
    m_download.reset();
    m_isAwaitingStartNotice = false;
}

void DownloadObject::forgetUnreportedData()
{
    // Notices still on their way are dropped unheard once the page's call returns: the count goes
    // back to what the page has seen, and a resumed transfer fetches those bytes again.
    m_receivedLength = m_reportedLength;
    if (m_resumeData && m_resumeData->offset > m_reportedLength)
        m_resumeData->offset = m_reportedLength;
}

void DownloadObject::start()
{
    if (isQuitting())
        return;
    // One transfer at a time: a second "start" begins afresh, and the partial file of the first
    // would otherwise stay behind and push the new one to another name.
    if (isRunning()) {
        std::string partialFile = m_download->writtenPath();
        stopTransfer();
        if (!partialFile.empty())
            removeItem(partialFile);
    }
    beginTransfer(Transfer::start(m_source, m_destination, *this));
}

void DownloadObject::pause()
{
    if (!m_download)
        return;
    m_download->cancel();
    auto resumeData = m_download->resumeData();
    if (resumeData) {
        m_resumeData = std::move(resumeData);
        forgetUnreportedData();
        systemLog("download can be resumed");
    } else {
        m_receivedLength = m_reportedLength = 0;
        m_resumeData.reset();
        systemLog("download can not be resumed");
    }
    m_download.reset();
    m_isAwaitingStartNotice = false;
    m_keepAlive.reset();
}

void DownloadObject::resume()
{
    // Already under way: a second transfer would write the same file twice.
    if (isRunning() || isQuitting())
        return;
    if (m_resumeData) {
        beginTransfer(Transfer::resume(*m_resumeData, m_destination, *this));
        return;
    }
    removeItem(m_destination);
    start();
}

void DownloadObject::cancel()
{
    m_run->workEnded(this, "cancelled");
    stopTransfer();
    forgetUnreportedData();
    removeItem(m_destination);
    m_partialFile.clear();
    m_keepAlive.reset();
}

void DownloadObject::documentDidEnd(const std::string& pageName)
{
    // A finished file is the page's result, and an unstarted one has nothing on disk.
    if (!isRunning() && m_partialFile.empty())
        return;
    systemLog(pageName + ": the document that made download " + loggableURL(m_source) + " is gone; it is cancelled");
    cancel();
}

void DownloadObject::updateReading()
{
    bool mustHold = m_isAwaitingStartNotice || m_dataNoticesInFlight >= dataNoticeBound;
    if (mustHold && m_download && !m_download->isDone() && m_heldTransfer.lock() != m_download) {
        m_download->holdReading();
        m_heldTransfer = m_download;
    } else if (!mustHold) {
        if (auto held = m_heldTransfer.lock())
            held->continueReading();
        m_heldTransfer.reset();
    }
}

void DownloadObject::transferDidBegin(Transfer&)
{
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    // The transfer waits until the page has handled its start, without holding up the main loop.
    m_isAwaitingStartNotice = true;
    updateReading();
    delegate->downloadDidBegin(*this, [weak = weak_from_this(), generation = m_generation] {
        auto self = std::static_pointer_cast<DownloadObject>(weak.lock());
        if (!self || self->m_generation != generation)
            return;
        self->m_isAwaitingStartNotice = false;
        self->updateReading();
    });
}

void DownloadObject::transferWillSendRequest(Transfer&, bool)
{
    systemLog("download:willSendRequest:redirectResponse:");
}

void DownloadObject::transferDidReceiveResponse(Transfer&, std::optional<int> statusCode)
{
    systemLog("download:didReceiveResponse:nil");
    if (statusCode)
        systemLog("download:didReceiveResponse:" + std::to_string(*statusCode));
}

bool DownloadObject::transferShouldDecodeSourceDataOfMIMEType(Transfer&, const std::string& MIMEType)
{
    systemLog("download:shouldDecodeSourceDataOfMIMEType: " + MIMEType);
    return true;
}

void DownloadObject::transferDidCreateDestination(Transfer&, const std::string& path)
{
    m_destination = path;
    m_partialFile = path;
}

void DownloadObject::transferDidRestart(Transfer& transfer)
{
    // The file begins again, and so does the count that describes it.
    m_receivedLength = m_reportedLength = 0;
    m_partialFile = transfer.writtenPath();
}

void DownloadObject::transferWillRetry(Transfer&, const TransferRetry& retry)
{
    systemLog("Download of " + loggableURL(m_source) + " broke off at " + std::to_string(retry.offset) + " bytes ("
        + retry.reason + "); asking for the rest in " + secondsText(retry.delay) + " s, attempt "
        + std::to_string(retry.attempt) + " of " + std::to_string(retry.attempts));
}

void DownloadObject::transferDidReceiveData(Transfer&, uint64_t length)
{
    m_receivedLength += length;
    auto delegate = m_delegate.lock();
    if (!delegate) {
        m_reportedLength = m_receivedLength;
        return;
    }
    ++m_dataNoticesInFlight;
    delegate->downloadDidReceiveDataOfLength(
        *this, length, [weak = weak_from_this(), generation = m_generation, length](bool isDelivered) {
            if (auto self = std::static_pointer_cast<DownloadObject>(weak.lock()))
                self->dataNoticeDidEnd(generation, length, isDelivered);
        });
    updateReading();
}

void DownloadObject::dataNoticeDidEnd(uint64_t generation, uint64_t length, bool isDelivered)
{
    // Lost with a page that is gone: it stays in flight, so a transfer held back for that page
    // stays held until the page's document is known to be gone, which cancels it; let go, it
    // would race to its end first, and the file would stay.
    bool isLost = !isDelivered && generation == m_generation && m_download;
    if (m_dataNoticesInFlight && !isLost)
        --m_dataNoticesInFlight;
    // Dropped because the page stopped this run: already taken back.
    if (generation == m_generation && (isDelivered || m_download))
        m_reportedLength += length;
    updateReading();
}

void DownloadObject::transferDidFinish(Transfer&)
{
    auto protect = std::move(m_keepAlive);
    m_partialFile.clear();
    if (auto delegate = m_delegate.lock())
        delegate->downloadDidFinish(*this, [protect] {});
}

void DownloadObject::transferDidFailWithError(Transfer& transfer, const std::string& errorDescription)
{
    auto protect = std::move(m_keepAlive);
    // The failing transfer's own file: the page's notices still see it, and nothing that was
    // there before the transfer (the file a new name stepped around) is ever touched. It goes once
    // the page has handled them.
    std::string partialFile = transfer.writtenPath();
    // Until it is gone, quitting removes it; a file that left its path is no longer this one's.
    m_partialFile = partialFile;
    auto removePartialFile = [protect, partialFile] {
        if (partialFile.empty())
            return;
        removeItem(partialFile);
        if (protect && protect->m_partialFile == partialFile)
            protect->m_partialFile.clear();
    };
    if (auto delegate = m_delegate.lock())
        delegate->downloadDidFailWithError(*this, errorDescription, removePartialFile);
    else
        removePartialFile();
}

namespace {

    EventScript eventScript(std::string_view eventName, const DownloadObject& download)
    {
        return std::move(EventScript(eventName)
                             .string("source", download.source())
                             .string("destination", download.destination())
                             .number("length", download.length())
                             .number("receivedLength", download.bytesReceived())
                             .string("MIMEType", download.MIMEType()));
    }

}

std::string downloadEventScript(const std::string& eventName, const DownloadObject& download)
{
    return eventScript(eventName, download).script();
}

std::string downloadDataEventScript(const DownloadObject& download, uint64_t received)
{
    return eventScript(PageNotifications::downloadData.eventName, download).number("received", received).script();
}

std::string downloadFailureEventScript(const DownloadObject& download, const std::string& errorDescription)
{
    return eventScript(PageNotifications::downloadFailure.eventName, download)
        .string("error", errorDescription)
        .script();
}

}
