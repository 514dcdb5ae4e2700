#pragma once

#include "Installer/Receipt.h"
#include "platform/foundation/GLibPointers.h"
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Foyer {

class Bundle;

// The run's receipt: every item the pages' calls make outside the shell's temporary directory,
// written as the run goes (a few times a second at most) so that a run that dies leaves one that
// says so. A bundle without "CFBundleIdentifier" keeps none, and every call here does nothing.
class ReceiptRecorder {
public:
    static ReceiptRecorder& shared();

    void begin(const Bundle&, const std::string& temporaryDirectory);
    bool isRecording() const { return !m_identifier.empty(); }
    const std::string& identifier() const { return m_identifier; }
    // The receipt as it was when this run started.
    const std::optional<Receipt>& installed() const { return m_installed; }

    // Whether what a call makes at `path` goes into the receipt: outside the temporary directory.
    bool recordsPath(const std::string& path) const { return isRecorded(absolutePath(path)); }
    // The absolute path a call's path argument names now.
    static std::string absolutePath(const std::string& path);
    // Before a call acts at `path`: whether what it makes there replaces something that was there
    // (an earlier install's own item does not count).
    bool replacesSomething(const std::string& path) const;
    // Directories `path` and its parents that are missing now: what creating it makes.
    static std::vector<std::string> missingDirectories(const std::string& path);

    // After a call made it. Any call that writes outside the temporary directory records what it
    // wrote this way; files get their size and digest from what is there (off the main thread).
    // False when the run keeps no receipt or the path is not one it records.
    bool record(const std::string& path, ItemKind, bool replaced = false);
    // A file the call wrote from memory: its digest without reading it again.
    bool recordWritten(const std::string& path, const std::string& contents, bool replaced);
    // What is at `path` and, for a folder, everything in it.
    bool recordTree(const std::string& path, bool replaced);
    // A page removed or moved it away: the receipt no longer lists it, or anything inside.
    void forget(const std::string& path);

    // An extraction job: its entries listed as pending, and written, before it writes any; looked
    // at when it ends.
    void extractionStarted(const void* job, const std::string& destination, const std::vector<std::string>& names);
    void extractionEnded(const void* job);
    // A download: whether its destination was taken when it was made, and the file it finished.
    void downloadMade(const void* download, const std::string& destination);
    void downloadFinished(const void* download, const std::string& destination);

    // The earlier install's items, removed by the rules of an uninstall; true when all went.
    bool uninstallInstalled();
    // The run's end: its outcome written; after a run of the same or a newer version that ended
    // with 0, the earlier install's items it did not make again are removed.
    void finish(int exitStatus);
    // The process ends but the run goes on in another: what is known is written, still incomplete.
    void suspend();

    ~ReceiptRecorder();

private:
    ReceiptRecorder() = default;
    bool isRecorded(const std::string& absolute) const;
    void startReceipt();
    void add(ReceiptItem, std::optional<std::string> digestFor = std::nullopt);
    void changed();
    void writeNow();
    // The run's item at an absolute path, by the index.
    ReceiptItem* listed(const std::string& absolute);
    const ReceiptItem* listed(const std::string& absolute) const;
    void unlist(ReceiptItem&);
    void reindex();
    void queueDigest(const std::string& path);
    void collectDigests();
    void digestWorker();
    // Waits for the threads: the digests still to read, and the shell being kept.
    void joinThreads();

    std::string m_identifier;
    std::string m_temporaryDirectory;
    std::optional<Receipt> m_installed;
    // From the first item on; until then the earlier receipt stands as it was.
    std::optional<Receipt> m_receipt;
    Receipt m_pendingReceipt;
    std::unordered_map<std::string, size_t> m_index;
    bool m_hasUnlisted { false };
    std::unordered_map<std::string, bool> m_installedReplaced;
    bool m_hasFailedToWrite { false };
    bool m_hasOwnItems { false };
    std::map<const void*, std::vector<std::string>> m_jobItems;
    std::map<const void*, std::pair<std::string, bool>> m_downloads;

    // Writes, coalesced.
    std::chrono::steady_clock::time_point m_lastWrite {};
    std::chrono::steady_clock::duration m_lastWriteDuration {};
    GSourcePtr m_writeTimer;

    // Digests, on a thread of their own; each result names the item's generation, so a digest
    // of what an earlier call wrote never lands on a later call's item.
    struct DigestJob {
        std::string path;
        uint64_t generation;
    };
    struct DigestResult {
        std::string path;
        uint64_t generation;
        std::optional<uint64_t> size;
        std::optional<std::string> sha256;
    };
    std::map<std::string, uint64_t> m_generations;
    uint64_t m_nextGeneration { 1 };
    std::mutex m_digestLock;
    std::condition_variable m_digestWakes;
    std::deque<DigestJob> m_digestQueue;
    std::vector<DigestResult> m_digestResults;
    bool m_isDigestCollectionDispatched { false };
    bool m_isStopping { false };
    std::thread m_digestThread;
    std::thread m_shellKeeper;
};

}
