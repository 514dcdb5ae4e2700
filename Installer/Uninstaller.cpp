/*
 * Takes back what an install receipt lists and keeps the receipt in step with what is left.
 * Unfinished temporary files go first; then the listed items are taken in removalOrder, and for
 * one not yet gone probe looks at the disk, decide judges what it saw, and the item is removed or
 * reported as kept. The set of removed paths, shared by these steps, lets a dry run judge folders
 * as if their contents had gone. The two uninstall entry points read the receipt, run the removal,
 * then delete the receipt or write it back with what remains.
 */
#include "Installer/Uninstaller.h"

#include "Installer/ArchiveManager.h"
#include "Installer/DesktopEntry.h"
#include "Installer/ReceiptStore.h"
#include "Installer/Startup.h"
#include "platform/desktop/Alert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <glib.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer {

namespace {

    using Presence = Uninstaller::State::Presence;
    using Action = Uninstaller::Action;

    // The size test comes first so that the index after the prefix is in range. The slash keeps
    // siblings apart: "/opt/app/x" is inside "/opt/app", but "/opt/app2" and "/opt/app" itself are
    // not.
    bool isInside(const std::string& path, const std::string& directory)
    {
        return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
    }

    // `removed`: what this uninstall has removed or, in a dry run, would have.
    Uninstaller::State probe(const ReceiptItem& item, const std::set<std::string>& removed)
    {
        Uninstaller::State state;
        // lstat looks at a link itself, so a link whose target is gone still counts as present and
        // can be removed.
        struct stat status;
        if (::lstat(item.path.c_str(), &status))
            return state;
        if (S_ISLNK(status.st_mode)) {
            state.presence = Presence::Link;
            std::error_code error;
            auto target = std::filesystem::read_symlink(item.path, error);
            if (!error)
                state.target = target.string();
        } else if (S_ISDIR(status.st_mode)) {
            state.presence = Presence::Directory;
            // Taken as empty until an entry turns up that is not in `removed`. In a dry run the
            // entries are still on the disk, and the set alone makes the folder count as empty. A
            // folder that cannot be listed counts as not empty, so it is kept.
            state.isEmpty = true;
            std::error_code error;
            for (auto& entry : std::filesystem::directory_iterator(item.path, error)) {
                if (!removed.contains(entry.path().string())) {
                    state.isEmpty = false;
                    break;
                }
            }
            if (error)
                state.isEmpty = false;
        } else if (S_ISREG(status.st_mode)) {
            state.presence = Presence::File;
            state.size = static_cast<uint64_t>(status.st_size);
            // Read only when the size leaves the question open.
            if (item.sha256 && (!item.size || *item.size == *state.size))
                state.sha256 = Startup::fileSHA256(item.path);
        } else
            state.presence = Presence::Other;
        return state;
    }

    // An entry goes with the theme's icons of its name, and the menus hear of it; its icons,
    // listed on their own, are then already gone.
    bool removeDesktopItem(const ReceiptItem& item, std::string& reason)
    {
        if (item.kind == ItemKind::DesktopEntry)
            return removeDesktopEntry(item.path, reason).has_value();
        if (!::unlink(item.path.c_str()) || errno == ENOENT)
            return true;
        reason = g_strerror(errno);
        return false;
    }

    // Expects an item that decide gave up for removal. A link found at the path of a desktop entry
    // or icon is unlinked by itself here, without the desktop clean-up. rmdir refuses a folder
    // that has been filled since the probe, so a late file in it survives. A path that vanished
    // meanwhile counts as removed.
    bool removeItem(const ReceiptItem& item, const Uninstaller::State& state, std::string& reason)
    {
        if (state.presence != Presence::Link && (item.kind == ItemKind::DesktopEntry || item.kind == ItemKind::Icon))
            return removeDesktopItem(item, reason);
        int result = state.presence == Presence::Directory ? ::rmdir(item.path.c_str()) : ::unlink(item.path.c_str());
        if (!result || errno == ENOENT)
            return true;
        reason = g_strerror(errno);
        return false;
    }

    // An extraction the run did not live to finish leaves the file it was writing under the
    // archive engine's hidden temporary name beside the entry's own: that run made it, so it goes
    // with the rest.
    std::vector<std::string> unfinishedFiles(const std::vector<ReceiptItem>& items)
    {
        // Grouped by folder, so that a folder is listed once however many of its entries were
        // pending.
        std::map<std::string, std::vector<std::string>> pendingNames;
        for (auto& item : items) {
            if (item.pending && item.kind == ItemKind::File) {
                std::filesystem::path path(item.path);
                pendingNames[path.parent_path().string()].push_back(path.filename().string());
            }
        }
        std::vector<std::string> files;
        for (auto& [folder, names] : pendingNames) {
            // With an error code, a folder that cannot be opened gives no entries instead of an
            // exception; the extraction may have ended before making it.
            std::error_code error;
            for (auto& entry : std::filesystem::directory_iterator(folder, error)) {
                std::string name = entry.path().filename().string();
                bool isUnfinished = std::any_of(names.begin(), names.end(),
                    [&](const std::string& own) { return ArchiveManager::isTemporaryNameOf(name, own); });
                if (isUnfinished && entry.is_regular_file(error))
                    files.push_back(entry.path().string());
            }
        }
        return files;
    }

    // `verb`: "Kept", or in a dry run "Would keep".
    std::string keptLine(const std::string& verb, const std::string& path, Action action)
    {
        // Only the keeping actions have a line. The caller deals with Remove and AlreadyGone
        // itself, so the empty default does not reach the user.
        switch (action) {
        case Action::KeepChanged:
            return verb + " " + path + ": changed since it was installed";
        case Action::KeepReplaced:
            return verb + " " + path + ": it replaced what was there before the install";
        case Action::KeepNotEmpty:
            return verb + " " + path + ": the folder holds files the install did not make";
        default:
            return {};
        }
    }

    // Flushed line by line, so that the lines show as the work goes on even when standard output
    // is a pipe, and keep their place among messages on standard error.
    void print(const std::string& line)
    {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // The finishing time if there is one, else the last update, else the start, so an install that
    // was cut short still lists a date.
    std::string listedDate(const Receipt& receipt)
    {
        return receipt.finished.value_or(receipt.updated.empty() ? receipt.started : receipt.updated);
    }

    std::string appTitle(const Receipt& receipt)
    {
        std::string title = receipt.name.empty() ? receipt.identifier : receipt.name;
        return receipt.version.empty() ? title : title + " " + receipt.version;
    }

    // The kept lines are the ones already told during the run, failures included. Two items
    // removed and one kept give "2 items removed. Kept:" and then that one's line below it.
    std::string outcomeText(const Uninstaller::Outcome& outcome)
    {
        std::string text
            = std::to_string(outcome.removed.size()) + (outcome.removed.size() == 1 ? " item" : " items") + " removed.";
        if (outcome.kept.empty())
            return text;
        text += " Kept:";
        for (auto& [path, line] : outcome.kept)
            text += "\n" + line;
        return text;
    }

}

// Judges from the receipt and the probed state alone, without touching the disk. The order of the
// tests is the rule: a replaced item is kept before force is looked at, and folders are settled
// before it too, so force reaches only what is not a folder.
Uninstaller::Action Uninstaller::decide(const ReceiptItem& item, const State& state, bool force)
{
    if (state.presence == Presence::Absent)
        return Action::AlreadyGone;
    if (item.replaced)
        return Action::KeepReplaced;
    if (item.kind == ItemKind::Directory) {
        if (state.presence != Presence::Directory)
            return Action::KeepChanged;
        return state.isEmpty ? Action::Remove : Action::KeepNotEmpty;
    }
    // Force takes a changed file or link, never a folder where one was.
    if (state.presence == Presence::Directory)
        return Action::KeepChanged;
    // With a receipt of 100 bytes and a digest, a file of 120 bytes is changed by its size, and
    // one of 100 bytes by a different digest. A file that could not be read has no digest and
    // counts as changed. A link listed without a target needs only to be a link still. Another
    // kind of thing at the path stays false, so it goes only by force.
    bool isUnchanged = false;
    if (item.kind == ItemKind::Link)
        isUnchanged = state.presence == Presence::Link && (!item.target || item.target == state.target);
    else if (state.presence == Presence::File) {
        // Without a digest, an extraction's entry the run did not live to look at: it is there and
        // was not before, so the install made it.
        isUnchanged = !item.sha256
            || ((!item.size || item.size == state.size) && state.sha256 && *state.sha256 == *item.sha256);
    }
    return isUnchanged || force ? Action::Remove : Action::KeepChanged;
}

// Gives indexes into the receipt's list. Folders come last because probe can call them empty only
// once their contents are in `removed`. For /a, /a/f, /a/b, /a/b/g, with /a and /a/b folders, the
// order is 3, 1, 2, 0.
std::vector<size_t> Uninstaller::removalOrder(const std::vector<ReceiptItem>& items)
{
    std::vector<size_t> order;
    // The test reads the index before lowering it, so the unsigned counter ends after item 0 and
    // an empty list gives no pass.
    for (size_t index = items.size(); index-- > 0;) {
        if (items[index].kind != ItemKind::Directory)
            order.push_back(index);
    }
    std::vector<size_t> directories;
    for (size_t index = items.size(); index-- > 0;) {
        if (items[index].kind == ItemKind::Directory)
            directories.push_back(index);
    }
    auto depth = [&](size_t index) { return std::count(items[index].path.begin(), items[index].path.end(), '/'); };
    // Depth is the number of slashes, so /a/b (2) goes before /a (1). The stable sort keeps
    // folders of equal depth newest first.
    std::stable_sort(directories.begin(), directories.end(), [&](size_t a, size_t b) { return depth(a) > depth(b); });
    order.insert(order.end(), directories.begin(), directories.end());
    return order;
}

Uninstaller::Outcome Uninstaller::remove(
    const std::vector<ReceiptItem>& items, Options options, const std::function<void(const std::string&)>& say)
{
    Outcome outcome;
    // Holds paths already gone as well as those removed now, unlike outcome.removed, which counts
    // the listed items this call took.
    std::set<std::string> removed;
    // Indexes in a sorted set: what stays listed keeps the receipt's order, on which the next
    // uninstall's newest-first order rests.
    std::set<size_t> remaining;
    for (auto& path : unfinishedFiles(items)) {
        if (!options.dryRun && ::unlink(path.c_str()) && errno != ENOENT)
            continue; // its folder then stays, and says why
        removed.insert(path);
        say((options.dryRun ? "Would remove " : "Removed ") + path);
    }
    for (size_t index : removalOrder(items)) {
        auto& item = items[index];
        // Passes over a path listed twice once it has gone, so it is neither told nor counted
        // again.
        if (removed.contains(item.path))
            continue;
        State state = probe(item, removed);
        Action action = decide(item, state, options.force);
        if (action == Action::AlreadyGone) {
            removed.insert(item.path);
            continue;
        }
        if (action == Action::KeepNotEmpty && options.foldersStay) {
            remaining.insert(index);
            continue;
        }
        if (action != Action::Remove) {
            std::string line = keptLine(options.dryRun ? "Would keep" : "Kept", item.path, action);
            say(line);
            outcome.kept.emplace_back(item.path, line);
            // A replaced item leaves the receipt, since decide would keep it on a later uninstall
            // as well, even a forced one.
            if (action != Action::KeepReplaced)
                remaining.insert(index);
            continue;
        }
        std::string reason;
        // In a dry run the first test stops here, removeItem is not called, and the item is
        // recorded below as if it had gone.
        if (!options.dryRun && !removeItem(item, state, reason)) {
            std::string line = "Could not remove " + item.path + ": " + reason;
            say(line);
            outcome.kept.emplace_back(item.path, line);
            remaining.insert(index);
            continue;
        }
        removed.insert(item.path);
        outcome.removed.push_back(item.path);
        say((options.dryRun ? "Would remove " : "Removed ") + item.path);
    }
    // A folder stays listed only while it holds something a later uninstall may still remove;
    // one that holds only the user's files is theirs now.
    for (size_t index : remaining) {
        auto& item = items[index];
        // Only files and links count as a reason. If /opt/app holds a changed a.conf from the
        // receipt, both stay listed; if it holds just the user's notes.txt, the folder is dropped.
        bool holdsRemaining = std::any_of(remaining.begin(), remaining.end(), [&](size_t other) {
            return items[other].kind != ItemKind::Directory && isInside(items[other].path, item.path);
        });
        if (item.kind != ItemKind::Directory || holdsRemaining || options.foldersStay)
            outcome.remaining.push_back(item);
    }
    return outcome;
}

int Uninstaller::uninstallCommand(const std::string& identifier, Options options, bool interactive)
{
    std::string reason;
    // The identifier is checked before a path is built from it. A receipt that is absent gives the
    // usage status, while one that exists but cannot be read gives 1.
    if (!ReceiptStore::isValidIdentifier(identifier)
        || !g_file_test(ReceiptStore::receiptPath(identifier).c_str(), G_FILE_TEST_EXISTS)) {
        std::fprintf(stderr, "foyer: nothing is installed with the identifier %s\n", identifier.c_str());
        return Startup::usageStatus;
    }
    auto receipt = ReceiptStore::read(identifier, &reason);
    if (!receipt) {
        std::fprintf(stderr, "foyer: the receipt of %s cannot be read: %s\n", identifier.c_str(), reason.c_str());
        return 1;
    }
    std::string title = appTitle(*receipt);
    // A dry run asks nothing. When no display opens, the command goes on without the question, as
    // it does when not interactive.
    interactive = interactive && !options.dryRun && Alert::openDisplay();
    if (interactive) {
        auto question = Alert::alertWithMessageText("Remove " + title + "?", localized("OK"), localized("Cancel"),
            std::nullopt, "The files it installed are removed; files changed since are kept.");
        if (question->runModal() != Alert::defaultReturn) {
            print("Nothing removed");
            return 1;
        }
    }
    auto outcome = remove(receipt->items, options, print);
    if (!options.dryRun) {
        bool isWritten = true;
        // What remains listed, not what was kept, decides whether the receipt goes. If a replaced
        // file was all that was kept, the receipt is deleted and the exit status is still 1.
        if (outcome.remaining.empty())
            isWritten = ReceiptStore::remove(identifier, &reason);
        else {
            receipt->items = outcome.remaining;
            receipt->updated = receiptTimeNow();
            isWritten = ReceiptStore::write(*receipt, &reason);
        }
        if (!isWritten)
            std::fprintf(stderr, "foyer: cannot update the receipt of %s: %s\n", identifier.c_str(), reason.c_str());
    }
    if (interactive) {
        std::string heading = outcome.isEverythingGone() ? title + " removed" : title + " partly removed";
        Alert::alertWithMessageText(heading, localized("OK"), std::nullopt, std::nullopt, outcomeText(outcome))
            ->runModal();
    }
    return outcome.isEverythingGone() ? 0 : 1;
}

bool Uninstaller::uninstallQuietly(const std::string& identifier)
{
    auto receipt = ReceiptStore::read(identifier);
    if (!receipt)
        return false;
    // Default options: changed files are kept and empty folders go. The lines reach the log
    // instead of standard output.
    auto outcome = remove(receipt->items, {}, [](const std::string& line) { systemLog(line); });
    if (outcome.remaining.empty())
        ReceiptStore::remove(identifier);
    else {
        receipt->items = outcome.remaining;
        receipt->updated = receiptTimeNow();
        ReceiptStore::write(*receipt);
    }
    return outcome.isEverythingGone();
}

int Uninstaller::listInstalled(bool json)
{
    auto receipts = ReceiptStore::all();
    if (!json) {
        // Six fields parted by tabs, one line for a receipt, in the order the help text gives.
        for (auto& receipt : receipts)
            print(receipt.identifier + "\t" + receipt.name + "\t" + receipt.version + "\t" + listedDate(receipt) + "\t"
                + (receipt.complete ? "complete" : "incomplete") + "\t" + std::to_string(receipt.items.size())
                + (receipt.items.size() == 1 ? " item" : " items"));
        return 0;
    }
    std::string out = "[";
    for (size_t index = 0; index < receipts.size(); ++index) {
        auto& receipt = receipts[index];
        // The separator goes before an object, so there is no trailing comma: two receipts give
        // two indented lines between the brackets, and none give "[]".
        out += std::string(index ? ",\n  " : "\n  ") + "{\"identifier\": " + jsonBytesString(receipt.identifier)
            + ", \"name\": " + jsonBytesString(receipt.name) + ", \"version\": " + jsonBytesString(receipt.version)
            + ", \"date\": " + jsonBytesString(listedDate(receipt)) + ", \"complete\": "
            + (receipt.complete ? "true" : "false") + ", \"items\": " + std::to_string(receipt.items.size()) + "}";
    }
    print(out + (receipts.empty() ? "]" : "\n]"));
    return 0;
}

}
