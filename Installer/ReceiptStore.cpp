/*
 * Keeps one JSON receipt per installed bundle in a receipts folder, and a copy of the running
 * program for later uninstalls. Reading, writing and removing check the identifier before it
 * becomes part of a file name, and report failure through their return value. The listing goes
 * through the same read, so a file it returns has passed the same checks. The kept program is
 * built in a staging folder and renamed into place, since two runs may do this at once. The
 * uninstall command line names that copy without looking for it, so keepShell must have succeeded
 * first.
 */
#include "Installer/ReceiptStore.h"

#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/SupportFiles.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <glib/gstdio.h>
#include <unistd.h>

#ifndef FOYER_VERSION
// Must be a string literal: the paths below join it to their neighbours at compile time.
#define FOYER_VERSION "0.1.0"
#endif

namespace Foyer::ReceiptStore {

namespace {

    constexpr const char* receiptSuffix = ".json";

    // An existing directory counts as success, so callers need not look first.
    bool makeDirectory(const std::string& path, std::string* reason)
    {
        if (!g_mkdir_with_parents(path.c_str(), 0755))
            return true;
        if (reason)
            *reason = g_strerror(errno);
        return false;
    }

    std::string shellDirectory() { return dataDirectory() + "/shell/" FOYER_VERSION; }

}

std::string dataDirectory() { return installationDataDirectory("/var/lib") + "/foyer"; }

std::string receiptsDirectory() { return dataDirectory() + "/receipts"; }

bool isValidIdentifier(const std::string& identifier)
{
    // "." and ".." pass the character test below, so they are refused by name here.
    if (identifier.empty() || identifier == "." || identifier == ".." || identifier.size() > 255)
        return false;
    return std::all_of(identifier.begin(), identifier.end(),
        [](char c) { return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::string receiptPath(const std::string& identifier)
{
    return receiptsDirectory() + "/" + identifier + receiptSuffix;
}

std::optional<Receipt> read(const std::string& identifier, std::string* reason)
{
    if (!isValidIdentifier(identifier)) {
        if (reason)
            *reason = "not a bundle identifier";
        return std::nullopt;
    }
    char* raw = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    bool isRead = g_file_get_contents(receiptPath(identifier).c_str(), &raw, &length, &error);
    // Takes ownership before the result is looked at, so the buffer is freed on each way out; on
    // failure it is null.
    GCharPtr contents(raw);
    if (!isRead) {
        GErrorPtr owned(error);
        if (reason)
            *reason = owned->message;
        return std::nullopt;
    }
    // The explicit length hands over the whole file, even if it holds a zero byte.
    auto receipt = Receipt::fromJSON(std::string_view(contents.get(), length), reason);
    // A receipt renamed by hand is not the one asked for.
    if (receipt && receipt->identifier != identifier) {
        if (reason)
            *reason = "it names another identifier";
        return std::nullopt;
    }
    return receipt;
}

bool write(const Receipt& receipt, std::string* reason)
{
    if (!isValidIdentifier(receipt.identifier)) {
        if (reason)
            *reason = "not a bundle identifier";
        return false;
    }
    if (!makeDirectory(receiptsDirectory(), reason))
        return false;
    std::string text = receipt.toJSON();
    GError* error = nullptr;
    // Beside the receipt, synced, then renamed over it, and the rename synced too.
    if (g_file_set_contents_full(receiptPath(receipt.identifier).c_str(), text.data(), static_cast<gssize>(text.size()),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0644,
            &error))
        return true;
    GErrorPtr owned(error);
    if (reason)
        *reason = owned->message;
    return false;
}

bool remove(const std::string& identifier, std::string* reason)
{
    if (!isValidIdentifier(identifier))
        return false;
    // A receipt that is already gone counts as removed, so a second removal succeeds too.
    if (!g_unlink(receiptPath(identifier).c_str()) || errno == ENOENT)
        return true;
    if (reason)
        *reason = g_strerror(errno);
    return false;
}

std::vector<Receipt> all()
{
    std::vector<Receipt> receipts;
    std::error_code error;
    // With the error code given, a receipts folder that can't be opened, such as one not yet made,
    // gives an empty list instead of an exception.
    for (auto& entry : std::filesystem::directory_iterator(receiptsDirectory(), error)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(receiptSuffix) || name.starts_with("."))
            continue;
        // "org.example.app.json" has 20 characters and the suffix 5, so the first 15 are the
        // identifier. A file that read refuses is left out, and its reason is dropped.
        if (auto receipt = read(name.substr(0, name.size() - std::string_view(receiptSuffix).size())))
            receipts.push_back(std::move(*receipt));
    }
    std::sort(receipts.begin(), receipts.end(), [](auto& a, auto& b) { return a.identifier < b.identifier; });
    return receipts;
}

std::string keptShellPath() { return shellDirectory() + "/foyer"; }

bool keepShell(std::string* reason)
{
    std::string directory = shellDirectory();
    std::string running = executablePath();
    // The slash keeps a folder such as "0.1.0-beta" from matching "0.1.0". A program that already
    // runs from the kept folder must not copy itself over itself.
    if (running.starts_with(directory + "/") || g_file_test(keptShellPath().c_str(), G_FILE_TEST_IS_EXECUTABLE))
        return true;
    if (!makeDirectory(dataDirectory() + "/shell", reason))
        return false;
    // Made aside and renamed into place: a half copy is never taken for the kept shell.
    auto staging = makeTemporaryDirectory(dataDirectory() + "/shell/." FOYER_VERSION ".", 6);
    if (!staging) {
        if (reason)
            *reason = g_strerror(errno);
        return false;
    }
    std::error_code error;
    std::filesystem::copy_file(running, *staging + "/foyer", error);
    if (!error)
        std::filesystem::create_directory(*staging + "/lib", error);
    // A failed step above skips this copy and leaves its message in error; a failure here leaves
    // error clear and reason to the callee.
    bool isCopied = !error && replaceWithCopyOfFolder(supportDirectory(), *staging + "/lib/foyer", reason);
    if (error && reason)
        *reason = error.message();
    if (isCopied) {
        // Opened to other users before the rename, so the folder never appears under its final
        // name with narrower permissions.
        std::filesystem::permissions(*staging, std::filesystem::perms(0755), error);
        // The staging folder lies beside the target, so this stays on one filesystem. It fails
        // when the target already exists with something in it.
        if (!::rename(staging->c_str(), directory.c_str()))
            return true;
        // Another installer's run kept the same version meanwhile: theirs serves.
        isCopied = g_file_test(keptShellPath().c_str(), G_FILE_TEST_IS_EXECUTABLE);
        if (!isCopied && reason)
            *reason = g_strerror(errno);
    }
    // Reached after a failed copy or a lost rename; the staging folder is of no use in either
    // case.
    removeTree(*staging);
    return isCopied;
}

std::vector<std::string> uninstallCommandLine(const std::string& identifier)
{
    // One element per argument: nothing here is quoted for a shell.
    return { keptShellPath(), "--uninstall", identifier };
}

}
