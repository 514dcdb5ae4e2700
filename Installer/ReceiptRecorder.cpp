/*
 * Keeps a list of what an installing run makes on disk and writes it out through ReceiptStore.
 * begin() must come first: it sets the identifier without which nothing is recorded. Each
 * recording call ends in add(), which opens the receipt on first use, replaces an older item for
 * the same path and schedules a write through changed(). File digests are computed on a worker
 * thread and merged back by collectDigests() on the main thread. finish() or suspend() joins the
 * threads, takes in the last digests and writes the list a final time.
 */
#include "Installer/ReceiptRecorder.h"

#include "Installer/ReceiptStore.h"
#include "Installer/Startup.h"
#include "Installer/Uninstaller.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace Foyer {

namespace {

    // At most this often while the run goes; at once when an extraction starts and at the end.
    constexpr std::chrono::milliseconds writeInterval { 250 };

    // The slash check keeps "/opt/app2" from counting as inside "/opt/app". The directory itself
    // is not inside; isAt() adds that case.
    bool isInside(const std::string& path, const std::string& directory)
    {
        return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
    }

    bool isAt(const std::string& path, const std::string& place) { return path == place || isInside(path, place); }

    std::optional<struct stat> entryStatus(const std::string& path)
    {
        // lstat() describes a link itself rather than what it points to, so a dangling link still
        // counts as an entry. A failure for whatever reason reads as "nothing there".
        struct stat status;
        if (::lstat(path.c_str(), &status))
            return std::nullopt;
        return status;
    }

    std::optional<std::string> linkTarget(const std::string& path)
    {
        std::error_code error;
        auto target = std::filesystem::read_symlink(path, error);
        return error ? std::nullopt : std::optional(target.string());
    }

}

ReceiptRecorder& ReceiptRecorder::shared()
{
    static ReceiptRecorder recorder;
    return recorder;
}

// Destroying a std::thread that is still joinable ends the process, so both threads are joined
// first.
ReceiptRecorder::~ReceiptRecorder() { joinThreads(); }

void ReceiptRecorder::begin(const Bundle& bundle, const std::string& temporaryDirectory)
{
    auto identifier = bundle.infoString("CFBundleIdentifier");
    // Returning before m_identifier is set leaves isRecording() false, which turns the recording
    // calls into no-ops for the whole run.
    if (!identifier || identifier->empty())
        return;
    if (!ReceiptStore::isValidIdentifier(*identifier)) {
        systemLog("Receipts: CFBundleIdentifier " + *identifier
            + " is not a reverse domain name (letters, digits, '.', '-', '_'); no receipt is kept");
        return;
    }
    m_identifier = *identifier;
    m_temporaryDirectory = absolutePath(temporaryDirectory);
    m_installed = ReceiptStore::read(m_identifier);
    if (m_installed) {
        // Kept apart from the receipt because replacesSomething() may be asked before this run has
        // made its first item.
        for (auto& item : m_installed->items)
            m_installedReplaced[item.path] = item.replaced;
    }
    Receipt receipt;
    receipt.identifier = m_identifier;
    receipt.name = bundle.infoString("CFBundleName").value_or("");
    receipt.version = bundle.infoString("CFBundleShortVersionString").value_or("");
    receipt.started = receiptTimeNow();
    // Held back until the run makes something: a run that makes nothing leaves the receipt as it was.
    m_pendingReceipt = std::move(receipt);
}

std::string ReceiptRecorder::absolutePath(const std::string& path)
{
    // An empty path would otherwise canonicalize to the working directory. The empty result fails
    // the leading slash test in isRecorded().
    if (path.empty())
        return {};
    // Resolves "." and ".." by text alone, against the current working directory, and follows no
    // links. The same relative path can therefore name another place later, so callers keep the
    // absolute one.
    GCharPtr absolute(g_canonicalize_filename(path.c_str(), nullptr));
    return absolute.get();
}

std::vector<std::string> ReceiptRecorder::missingDirectories(const std::string& path)
{
    // Climbs from the path towards the root until something exists, inserting at the front so that
    // parents come before children. With only /opt present, "/opt/a/b" gives "/opt/a", then
    // "/opt/a/b".
    std::vector<std::string> missing;
    for (std::string at = absolutePath(path); at.size() > 1 && !entryStatus(at);
         at = std::filesystem::path(at).parent_path().string())
        missing.insert(missing.begin(), at);
    return missing;
}

bool ReceiptRecorder::isRecorded(const std::string& absolute) const
{
    // The receipts' own data directory is left out too, so the files kept there never become items
    // of an install.
    return isRecording() && absolute.starts_with('/') && !isAt(absolute, m_temporaryDirectory)
        && !isAt(absolute, ReceiptStore::dataDirectory());
}

bool ReceiptRecorder::replacesSomething(const std::string& path) const
{
    // Asks three sources in order: this run's list, the earlier install's items, then the disk.
    // The first two come first because a file an install made is on disk as well, yet must not
    // count as the user's.
    std::string absolute = absolutePath(path);
    if (auto* item = listed(absolute))
        return item->replaced;
    if (auto installed = m_installedReplaced.find(absolute); installed != m_installedReplaced.end())
        return installed->second;
    return entryStatus(absolute).has_value();
}

void ReceiptRecorder::startReceipt()
{
    if (m_receipt)
        return;
    // From here on m_receipt is set, which is what the other methods test to see whether this run
    // has made anything.
    m_receipt = std::move(m_pendingReceipt);
    // The earlier install's items stay listed until this run makes them again or, once it has
    // ended well, removes them: a run that dies midway leaves none of them unlisted.
    // As it is now: a page may have removed the installed version since the run started.
    if (auto earlier = ReceiptStore::read(m_identifier)) {
        // Marked as earlier so that uninstallInstalled() can tell them from this run's items. When
        // this run makes one again, add() drops the marked entry in favour of the new one.
        for (auto item : earlier->items) {
            item.earlier = true;
            m_receipt->items.push_back(std::move(item));
        }
    }
    reindex();
    // Tens of megabytes, once per Foyer version: beside the page, which goes on meanwhile.
    m_shellKeeper = std::thread([] {
        // The thread captures nothing from the recorder and so needs no lock; joinThreads() waits
        // for it.
        std::string reason;
        if (!ReceiptStore::keepShell(&reason))
            systemLog(
                "Receipts: cannot keep a shell for uninstalling in " + ReceiptStore::dataDirectory() + ": " + reason);
    });
}

void ReceiptRecorder::add(ReceiptItem item, std::optional<std::string> digestFor)
{
    // Must come before the lookup: it loads the earlier items and builds the index that listed()
    // searches.
    startReceipt();
    // What an earlier call or install made there was not the user's, so it is replaced by nothing.
    if (auto* same = listed(item.path)) {
        // Read before unlist() and push_back(), since the latter may move the items and leave
        // `same` dangling.
        item.replaced = same->replaced;
        unlist(*same);
    }
    // A digest still to come for what an earlier call wrote there no longer applies.
    m_generations[item.path] = m_nextGeneration++;
    // Copied because the item is moved away two lines below. The index takes the list's size
    // before the push, which is the position the new item will get.
    std::string path = item.path;
    m_index[path] = m_receipt->items.size();
    m_receipt->items.push_back(std::move(item));
    m_hasOwnItems = true;
    if (digestFor)
        queueDigest(path);
    changed();
}

void ReceiptRecorder::queueDigest(const std::string& path)
{
    // A first write gets 1 in add() and 2 here, and its job carries the 2. If the path is written
    // again, add() sets 3, and the result that comes back with 2 is dropped. The map is used
    // outside the lock, as the worker sees only the number copied into its job.
    uint64_t generation = m_generations[path] = m_nextGeneration++;
    std::lock_guard lock(m_digestLock);
    m_digestQueue.push_back({ path, generation });
    // Started with the first job and kept for later ones. The job is queued already, so a thread
    // that starts late finds it without needing the wake-up.
    if (!m_digestThread.joinable())
        m_digestThread = std::thread([this] { digestWorker(); });
    m_digestWakes.notify_one();
}

bool ReceiptRecorder::record(const std::string& path, ItemKind kind, bool replaced)
{
    std::string absolute = absolutePath(path);
    auto status = entryStatus(absolute);
    if (!isRecorded(absolute) || !status)
        return false;
    ReceiptItem item { .path = absolute, .kind = kind, .replaced = replaced };
    // What lies on disk overrules the caller's kind. A caller's Directory or Link that turns out
    // to be neither becomes File, while other kinds given for a file are kept.
    if (S_ISLNK(status->st_mode)) {
        item.kind = ItemKind::Link;
        item.target = linkTarget(absolute);
    } else if (S_ISDIR(status->st_mode))
        item.kind = ItemKind::Directory;
    else if (kind == ItemKind::Directory || kind == ItemKind::Link)
        item.kind = ItemKind::File;
    bool isFile = item.kind != ItemKind::Directory && item.kind != ItemKind::Link;
    // A file's digest is pending until the thread that reads it has: until then an uninstall
    // takes it for what the install made.
    item.pending = isFile;
    add(std::move(item), isFile ? std::optional(absolute) : std::nullopt);
    return true;
}

bool ReceiptRecorder::recordWritten(const std::string& path, const std::string& contents, bool replaced)
{
    std::string absolute = absolutePath(path);
    if (!isRecorded(absolute))
        return false;
    // The digest comes from memory, so the item is complete at once and never pending. add() still
    // advances the generation, which discards a digest under way for older contents at this path.
    GCharPtr digest(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(contents.data()), contents.size()));
    add({ .path = absolute,
        .kind = ItemKind::File,
        .replaced = replaced,
        .size = contents.size(),
        .sha256 = std::string(digest.get()) });
    return true;
}

bool ReceiptRecorder::recordTree(const std::string& path, bool replaced)
{
    std::string absolute = absolutePath(path);
    auto status = entryStatus(absolute);
    if (!isRecorded(absolute) || !status)
        return false;
    // record() corrects the kind passed here if the path is a link.
    if (!S_ISDIR(status->st_mode))
        return record(absolute, ItemKind::File, replaced);
    // A folder that replaced one is still the user's name; what is in it now the install made.
    if (!replaced)
        record(absolute, ItemKind::Directory);
    std::error_code error;
    // The iterator does not descend into linked folders by default. is_directory() does follow
    // links, hence the extra test, so a linked folder is listed as one link and not as a tree.
    for (auto& entry : std::filesystem::recursive_directory_iterator(absolute, error))
        record(
            entry.path().string(), entry.is_directory() && !entry.is_symlink() ? ItemKind::Directory : ItemKind::File);
    return true;
}

void ReceiptRecorder::forget(const std::string& path)
{
    if (!m_receipt)
        return;
    std::string absolute = absolutePath(path);
    // Erasing shifts the items behind the gap, so the index has to be rebuilt before it is used
    // again.
    if (std::erase_if(m_receipt->items, [&](auto& item) { return isAt(item.path, absolute); })) {
        reindex();
        changed();
    }
}

void ReceiptRecorder::extractionStarted(
    const void* job, const std::string& destination, const std::vector<std::string>& names)
{
    std::string root = absolutePath(destination);
    if (!isRecorded(root))
        return;
    std::vector<std::pair<std::string, bool>> entries;
    // Archive entries share parents: with nothing there yet, "a/b" and "a/c" under /opt/x give
    // /opt/x, /opt/x/a, /opt/x/a/b and /opt/x/a/c, each once.
    std::set<std::string> seen;
    // A folder that was there before is not the install's, unless an earlier install made it.
    auto addEntry = [&](const std::string& absolute, bool isDirectory) {
        if (!seen.insert(absolute).second)
            return;
        auto status = entryStatus(absolute);
        if (status && S_ISDIR(status->st_mode) && isDirectory && !listed(absolute))
            return;
        entries.emplace_back(absolute, isDirectory);
    };
    addEntry(root, true);
    for (auto& name : names) {
        std::string absolute = absolutePath(root + "/" + name);
        // The engine refuses an entry that would land outside; so is it not listed.
        if (!isInside(absolute, root))
            continue;
        // An archive need not name its folders, so they are derived from the entry's path,
        // outermost first, stopping short of the root, which is added above.
        std::vector<std::string> parents;
        for (auto parent = std::filesystem::path(absolute).parent_path().string(); isInside(parent, root);
             parent = std::filesystem::path(parent).parent_path().string())
            parents.insert(parents.begin(), parent);
        for (auto& parent : parents)
            addEntry(parent, true);
        // A trailing slash marks a folder entry. It is read from the name, as canonicalizing has
        // removed it from the path.
        addEntry(absolute, name.ends_with('/'));
    }
    if (entries.empty())
        return;
    // Paths are kept rather than pointers to items, which would dangle once the list grows.
    auto& paths = m_jobItems[job];
    for (auto& [absolute, isDirectory] : entries) {
        // Asked before the job writes; afterwards its own file would look like one that was
        // already there.
        bool replaced = !isDirectory && replacesSomething(absolute);
        add({ .path = absolute,
            .kind = isDirectory ? ItemKind::Directory : ItemKind::File,
            .replaced = replaced,
            .pending = true });
        paths.push_back(absolute);
    }
    // Before the job writes its first entry: a run killed midway still lists them all.
    writeNow();
}

void ReceiptRecorder::extractionEnded(const void* job)
{
    auto found = m_jobItems.find(job);
    if (found == m_jobItems.end() || !m_receipt)
        return;
    // Taken out of the map first, so a second call for this job does nothing and a later job at
    // the same address starts with a fresh list.
    auto paths = std::move(found->second);
    m_jobItems.erase(found);
    for (auto& path : paths) {
        auto* item = listed(path);
        // Forgotten meanwhile, or settled by another call: nothing is left to do for this path.
        if (!item || !item->pending)
            continue;
        auto status = entryStatus(path);
        if (!status) {
            // The entry is not on disk, so the job did not leave it there and the receipt must not
            // claim it.
            unlist(*item);
            continue;
        }
        if (S_ISREG(status->st_mode)) {
            item->kind = ItemKind::File;
            // Stays pending until the digest arrives. Folders and links have none and are settled
            // right below.
            queueDigest(path);
            continue;
        }
        item->pending = false;
        item->kind = S_ISDIR(status->st_mode) ? ItemKind::Directory : ItemKind::Link;
        if (S_ISLNK(status->st_mode))
            item->target = linkTarget(path);
        else if (!S_ISDIR(status->st_mode))
            item->kind = ItemKind::File;
    }
    changed();
}

void ReceiptRecorder::downloadMade(const void* download, const std::string& destination)
{
    // Whether something is replaced has to be found out now, before the finished file takes the
    // place. The download's address is the key under which downloadFinished() finds the answer.
    if (isRecording())
        m_downloads[download] = { absolutePath(destination), replacesSomething(destination) };
}

void ReceiptRecorder::downloadFinished(const void* download, const std::string& destination)
{
    auto made = m_downloads.find(download);
    if (made == m_downloads.end())
        return;
    auto [absolute, replaced] = made->second;
    m_downloads.erase(made);
    // The working directory may have moved since (an extraction): the path as it was meant then.
    std::string path = destination.starts_with('/') ? destination : absolute;
    // The answer taken at the start holds for that path alone, so a file that finished elsewhere
    // does not inherit it.
    record(path, ItemKind::File, path == absolute && replaced);
}

void ReceiptRecorder::digestWorker()
{
    std::unique_lock lock(m_digestLock);
    while (true) {
        m_digestWakes.wait(lock, [&] { return m_isStopping || !m_digestQueue.empty(); });
        // Stopping alone does not end the loop: queued jobs are worked off first, so joining this
        // thread means that the digests asked for have been tried.
        if (m_digestQueue.empty())
            return;
        auto job = std::move(m_digestQueue.front());
        m_digestQueue.pop_front();
        // Released while the file is read, so that the main thread can queue more jobs without
        // waiting for a large file.
        lock.unlock();
        DigestResult result { job.path, job.generation, std::nullopt, std::nullopt };
        // The path may have been removed or turned into something else since it was queued. The
        // result then has no digest, and collectDigests() leaves the item as it is.
        if (auto status = entryStatus(job.path); status && S_ISREG(status->st_mode)) {
            result.size = static_cast<uint64_t>(status->st_size);
            result.sha256 = Startup::fileSHA256(job.path);
        }
        lock.lock();
        m_digestResults.push_back(std::move(result));
        // One dispatched collection takes whatever has gathered by the time it runs, so a second
        // is not needed until the flag is cleared. While stopping, finish() and suspend() collect
        // directly instead.
        if (!m_isDigestCollectionDispatched && !m_isStopping) {
            m_isDigestCollectionDispatched = true;
            MainThread::dispatch([this] { collectDigests(); });
        }
    }
}

void ReceiptRecorder::collectDigests()
{
    std::vector<DigestResult> results;
    {
        std::lock_guard lock(m_digestLock);
        // Swapped out under the lock so the worker is held up only briefly. The flag is cleared
        // under the same lock; a result added afterwards dispatches a new collection.
        results.swap(m_digestResults);
        m_isDigestCollectionDispatched = false;
    }
    // Empty when a direct call from finish() or suspend() was faster than the dispatched one.
    if (results.empty() || !m_receipt)
        return;
    for (auto& result : results) {
        auto* item = listed(result.path);
        // A result counts only if the path is still listed, has not been written since and could
        // be read. Otherwise the item keeps its state, pending included.
        if (!item || m_generations[result.path] != result.generation || !result.sha256
            || item->kind == ItemKind::Directory || item->kind == ItemKind::Link)
            continue;
        item->size = result.size;
        item->sha256 = result.sha256;
        item->pending = false;
    }
    changed();
}

void ReceiptRecorder::joinThreads()
{
    if (m_shellKeeper.joinable())
        m_shellKeeper.join();
    {
        std::lock_guard lock(m_digestLock);
        // Set under the lock: otherwise the worker could test the condition, miss the change and
        // then sleep through the notification. Once joined the threads are no longer joinable, so
        // calling this again is harmless.
        m_isStopping = true;
    }
    m_digestWakes.notify_all();
    if (m_digestThread.joinable())
        m_digestThread.join();
}

void ReceiptRecorder::changed()
{
    // A waiting timer will write the whole receipt, this change included.
    if (!m_receipt || m_writeTimer)
        return;
    // A receipt of many thousand items takes a while to write: then it is written less often, so
    // the page keeps most of the main thread.
    auto interval = std::max<std::chrono::steady_clock::duration>(writeInterval, 4 * m_lastWriteDuration);
    auto sinceLast = std::chrono::steady_clock::now() - m_lastWrite;
    // If the last write took 100 ms, the interval is 400 ms. With 150 ms gone since then, 250 ms
    // remain and the timer is set to 251; the extra one makes up for the fraction duration_cast
    // cuts off.
    if (sinceLast >= interval)
        return writeNow();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval - sinceLast);
    m_writeTimer.reset(g_timeout_source_new(static_cast<guint>(wait.count()) + 1));
    g_source_set_callback(
        m_writeTimer.get(),
        [](gpointer self) {
            auto& recorder = *static_cast<ReceiptRecorder*>(self);
            // Released after this callback returns: GLib holds the source while it runs.
            auto timer = std::move(recorder.m_writeTimer);
            recorder.writeNow();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(m_writeTimer.get(), nullptr);
}

ReceiptItem* ReceiptRecorder::listed(const std::string& absolute)
{
    auto found = m_index.find(absolute);
    // The pointer is good until the list grows or is reindexed, so callers must not hold it across
    // add() or reindex().
    return found == m_index.end() ? nullptr : &m_receipt->items[found->second];
}

const ReceiptItem* ReceiptRecorder::listed(const std::string& absolute) const
{
    return const_cast<ReceiptRecorder*>(this)->listed(absolute);
}

// Taken off the index at once, out of the list at the next write: a job's thousands of entries
// must not each move every item after them.
void ReceiptRecorder::unlist(ReceiptItem& item)
{
    // Erased from the index before the path is cleared, as the path is the key. The emptied item
    // keeps its slot, so the positions of the others stay right.
    m_index.erase(item.path);
    item.path.clear();
    m_hasUnlisted = true;
}

void ReceiptRecorder::reindex()
{
    if (!m_receipt)
        return;
    // Drops what unlist() emptied, then numbers the rest again: of A, an emptied item and C, C
    // moves from position 2 to 1.
    std::erase_if(m_receipt->items, [](auto& item) { return item.path.empty(); });
    m_hasUnlisted = false;
    m_index.clear();
    for (size_t index = 0; index < m_receipt->items.size(); ++index)
        m_index[m_receipt->items[index].path] = index;
}

void ReceiptRecorder::writeNow()
{
    // This write covers what a waiting one would have, and an empty timer lets changed() schedule
    // the next.
    m_writeTimer.reset();
    if (!m_receipt)
        return;
    // Emptied items must not reach the file.
    if (m_hasUnlisted)
        reindex();
    m_receipt->updated = receiptTimeNow();
    auto start = std::chrono::steady_clock::now();
    std::string reason;
    bool isWritten = ReceiptStore::write(*m_receipt, &reason);
    m_lastWrite = std::chrono::steady_clock::now();
    m_lastWriteDuration = m_lastWrite - start;
    // Logged once per run, as a full disk would otherwise repeat the message with each write.
    if (!isWritten && !m_hasFailedToWrite) {
        m_hasFailedToWrite = true;
        systemLog("Receipts: cannot write " + ReceiptStore::receiptPath(m_identifier) + ": " + reason);
    }
}

bool ReceiptRecorder::uninstallInstalled()
{
    if (!isRecording())
        return false;
    // This run has made nothing yet, so the earlier install is uninstalled as a whole from its
    // stored receipt.
    if (!m_receipt)
        return ReceiptStore::read(m_identifier) && Uninstaller::uninstallQuietly(m_identifier);
    reindex();
    // Items this run made again have lost their earlier mark through add(), so they are not among
    // those removed.
    std::vector<ReceiptItem> earlier;
    for (auto& item : m_receipt->items) {
        if (item.earlier)
            earlier.push_back(item);
    }
    if (earlier.empty())
        return false;
    auto outcome
        = Uninstaller::remove(earlier, { .foldersStay = true }, [](const std::string& line) { systemLog(line); });
    std::erase_if(m_receipt->items, [](auto& item) { return item.earlier; });
    // What could not be removed goes back on the list, or no later uninstall would know of it.
    // Inserting at the front moves the other items, hence the reindex.
    m_receipt->items.insert(m_receipt->items.begin(), outcome.remaining.begin(), outcome.remaining.end());
    reindex();
    writeNow();
    return outcome.isEverythingGone();
}

void ReceiptRecorder::suspend()
{
    // Joined before collecting, so the last digests are in. No finish time or exit status is set,
    // which leaves the receipt readable as unfinished.
    joinThreads();
    collectDigests();
    writeNow();
}

void ReceiptRecorder::finish(int exitStatus)
{
    if (!isRecording())
        return;
    // Comes before the test for a receipt, so the threads are waited for in either case.
    joinThreads();
    collectDigests();
    if (!m_receipt)
        return;
    m_receipt->finished = receiptTimeNow();
    m_receipt->exitStatus = exitStatus;
    m_receipt->complete = exitStatus == 0;
    reindex();
    bool hasEarlier
        = std::any_of(m_receipt->items.begin(), m_receipt->items.end(), [](auto& item) { return item.earlier; });
    // After a failed run the earlier items stay listed and on disk. m_installed shows the state at
    // the start, so the list is checked as well: a page may have removed those items already.
    if (m_receipt->complete && m_installed && hasEarlier) {
        // Equal versions count too, so reinstalling the same version also clears out items it no
        // longer makes.
        if (compareVersions(m_receipt->version, m_installed->version) >= 0) {
            systemLog("Receipts: " + m_receipt->version + " replaces " + m_installed->version
                + "; removing what only the earlier install made");
            uninstallInstalled();
        } else
            systemLog("Receipts: " + m_installed->version + " was installed, newer than " + m_receipt->version
                + "; its files stay, listed in the receipt");
    }
    // Written directly, since changed() might leave it to a timer that an ending process does not
    // live to see.
    writeNow();
}

}
