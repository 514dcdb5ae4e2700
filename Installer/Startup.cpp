#include "Installer/Startup.h"

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/NearestName.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Foyer::Startup {

namespace {

    // A SHA-256 value is 32 bytes, hence 64 digits; either letter case passes. The unsigned char
    // parameter matters because isxdigit is undefined for negative values, which plain char can
    // give for non-ASCII text.
    bool isHexDigest(std::string_view text)
    {
        return text.size() == 64
            && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
    }

    // GLib writes digests in lower case, so a digest typed in capitals has to be lowered before
    // the two are compared.
    std::string lowercased(std::string_view text)
    {
        std::string result(text);
        std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
        return result;
    }

    // Absolute, without "." components, repeated or trailing slashes. ".." stays: through a symbolic
    // link it does not lead where dropping the previous component would.
    std::string absolutePath(const std::string& path, const std::string& workingDirectory)
    {
        // The slash added between the parts may double an existing one; the loop drops it. With
        // "./a//b/" in "/w" this gives "/w/./a//b/", and the loop leaves "/w/a/b".
        std::string full = path.starts_with("/") ? path : workingDirectory + "/" + path;
        std::string result;
        std::string_view rest(full);
        while (!rest.empty()) {
            auto slash = rest.find('/');
            std::string_view component = rest.substr(0, slash);
            // Without a further slash the component was the last one, and an empty rest ends the
            // loop.
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (component.empty() || component == ".")
                continue;
            result += '/';
            result += component;
        }
        // Nothing is left when each component was empty or ".", as with "/" or "/./"; that path is
        // the root.
        return result.empty() ? "/" : result;
    }

    // Why an "Extensions" entry names no extension, in the author's terms.
    std::string entryProblem(const PropertyValue& value)
    {
        // Meant for values that extensionEntry has refused. The tests go from the outermost
        // problem inwards, and the last message is reached by elimination.
        const PropertyDictionary* dictionary = value.dictionary();
        if (!dictionary)
            return "An Extensions entry is not a dictionary";
        // Gives null both for an absent key and for a value that is not a string, so a numeric
        // Name is reported like one that is not there.
        auto string = [&](const char* key) -> const std::string* {
            const PropertyValue* found = find(*dictionary, key);
            return found ? found->string() : nullptr;
        };
        const std::string* name = string("Name");
        const std::string* url = string("URL");
        // The label works with either part absent, so the author can still tell which entry is
        // meant: "Extension Tools (no URL): ".
        std::string label = "Extension " + (name ? *name : std::string("without a Name")) + " ("
            + (url ? *url : std::string("no URL")) + "): ";
        if (!name)
            return label + "the entry has no string Name";
        if (!url || url->empty())
            return label + "the entry has no string URL";
        return label + "a Name must be one plain folder name, without \"/\", not \".\" or \"..\"";
    }

}

// Builds the environment in three layers, each overriding the one before: four variables of the
// caller, then the string values under "Environment", then TMPDIR. With PATH "/usr/bin" outside
// and "/opt/bin" in the preferences, the result is "/opt/bin".
Environment makeEnvironment(
    const EnvironmentLookup& lookup, const PropertyDictionary& preferences, const std::string& temporaryDirectory)
{
    Environment environment;
    for (const char* name : { "PATH", "LOGNAME", "USER", "HOME" }) {
        // A variable the lookup does not know is left out, not set to an empty string.
        if (const char* value = lookup(name))
            environment[name] = value;
    }
    if (const PropertyValue* variables = find(preferences, "Environment")) {
        if (const PropertyDictionary* dictionary = variables->dictionary()) {
            for (const auto& [name, value] : *dictionary) {
                if (const std::string* text = value.string())
                    environment[name] = *text;
            }
        }
    }
    // Set last, so an "Environment" entry of the same name cannot move the temporary directory.
    environment["TMPDIR"] = temporaryDirectory;
    return environment;
}

// Takes both dimensions or neither: a Width of 800 without a Height reads as 800 and 0, and the
// default size replaces both.
Size windowSize(const PropertyDictionary& preferences)
{
    const PropertyValue* window = find(preferences, "Window");
    const PropertyDictionary* dictionary = window ? window->dictionary() : nullptr;
    if (!dictionary)
        return defaultWindowSize;
    // An absent key counts as 0, which the check below already refuses, so it needs no case of its
    // own.
    auto dimension = [&](const char* key) -> int64_t {
        const PropertyValue* value = find(*dictionary, key);
        return value ? value->integerValue() : 0;
    };
    int64_t width = dimension("Width");
    int64_t height = dimension("Height");
    // A negative size is as meaningless as a zero one; neither gets near the window.
    if (width <= 0 || height <= 0)
        return defaultWindowSize;
    return { static_cast<double>(width), static_cast<double>(height) };
}

// Goes by the text alone and touches no file. The prefixes are matched case-sensitively, and
// whatever fits none of them, the empty string included, counts as relative to the bundle.
ArchiveLocation archiveLocation(std::string_view url)
{
    if (url.starts_with("http://") || url.starts_with("https://"))
        return ArchiveLocation::Download;
    if (url.starts_with("file://"))
        return ArchiveLocation::FileURL;
    if (url.starts_with("/"))
        return ArchiveLocation::AbsolutePath;
    return ArchiveLocation::BundleRelative;
}

// Returns nothing for a URL that must be downloaded and for a file URL that names no local file. A
// returned path need not exist; the caller tests that.
std::optional<std::string> localArchivePath(const std::string& url, const std::string& bundlePath)
{
    switch (archiveLocation(url)) {
    case ArchiveLocation::Download:
        return std::nullopt;
    case ArchiveLocation::FileURL: {
        // A query or a fragment is no part of the file's path ("W.zip?v=2", "W.zip#top").
        std::string withoutSuffix = url.substr(0, url.find_first_of("?#"));
        // The suffix is cut before this call because the call decodes percent escapes:
        // "a%23b.zip?v=2" becomes "a%23b.zip" and then "a#b.zip". Cutting afterwards would take
        // the "#" that belongs to the name.
        char* host = nullptr;
        GCharPtr path(g_filename_from_uri(withoutSuffix.c_str(), &host, nullptr));
        // Takes ownership before the test below, so the host string is freed on each way out. It
        // is null when the URL names no host, which counts as this machine.
        GCharPtr hostName(host);
        // A file on another host is no file of this machine, whatever its path says here.
        if (!path || (hostName && g_ascii_strcasecmp(hostName.get(), "localhost")))
            return std::nullopt;
        return std::string(path.get());
    }
    case ArchiveLocation::AbsolutePath:
        return url;
    case ArchiveLocation::BundleRelative: {
        // Only paths without a leading slash get here. That matters, since joining an absolute
        // path with "/" would discard bundlePath.
        std::string joined = (std::filesystem::path(bundlePath) / url).string();
        // realpath allocates the result with malloc when given no buffer, hence the deleter. It
        // resolves symbolic links and "..", which absolutePath leaves alone.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(joined.c_str(), nullptr), &std::free);
        // Unresolvable means it does not exist; the joined path then fails the existence test.
        return resolved ? std::string(resolved.get()) : joined;
    }
    }
    return std::nullopt;
}

// Gives the last component of the URL as a file name: one ending in "a/W.zip/" loses its slash and
// yields "W.zip". The result is appended to the temporary directory, so a name such as ".." is
// refused.
std::optional<std::string> downloadedArchiveName(std::string_view url)
{
    // Stops at one character, so a text of slashes alone ends as "/", whose last component is
    // empty and is refused below.
    while (url.size() > 1 && url.back() == '/')
        url.remove_suffix(1);
    auto slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!isUsableExtensionName(name))
        return std::nullopt;
    return std::string(name);
}

std::vector<std::string> topLevelNames(const std::vector<std::string>& entries, size_t limit)
{
    std::vector<std::string> distinct;
    for (std::string_view entry : entries) {
        std::string_view component;
        size_t end = 0;
        for (size_t start = 0; start < entry.size() && (component.empty() || component == "."); start = end + 1) {
            end = std::min(entry.find('/', start), entry.size());
            component = entry.substr(start, end - start);
        }
        if (component.empty() || component == ".")
            continue;
        // A folder's name goes on after it, or is a directory entry's with its slash.
        std::string name = std::string(component) + (end < entry.size() ? "/" : "");
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end())
            distinct.push_back(std::move(name));
    }
    if (distinct.size() <= limit)
        return distinct;
    size_t more = distinct.size() - limit;
    distinct.resize(limit);
    distinct.push_back("and " + std::to_string(more) + " more");
    return distinct;
}

// Only composes text and does not look for the page. It holds if the extension's files end up in a
// folder called name directly under the temporary directory.
std::string pageURL(const std::string& temporaryDirectory, const std::string& name)
{
    return "file://localhost/" + temporaryDirectory + "/" + name + "/index.html";
}

// The name becomes a single path component, so whatever would lead to another folder is refused. A
// NUL is refused too, because a C string would end there and name a different file.
bool isUsableExtensionName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// False covers a malformed digest, an unreadable file and a mismatch alike; callers that must tell
// them apart use fileSHA256. A malformed digest is refused before the file is read.
bool fileHasSHA256(const std::string& path, std::string_view hexDigest)
{
    if (!isHexDigest(hexDigest))
        return false;
    auto digest = fileSHA256(path);
    return digest && lowercased(hexDigest) == *digest;
}

std::optional<std::string> fileSHA256(const std::string& path, std::string* errorDescription)
{
    // Must be called right after the failing system call, since another call in between could
    // change errno.
    auto fail = [&] {
        if (errorDescription)
            *errorDescription = g_strerror(errno);
        return std::nullopt;
    };
    // O_CLOEXEC keeps the descriptor from being inherited by a program started while the file is
    // being read.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        return fail();
    GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
    // The file passes through this 64 KiB buffer piece by piece, so its size does not affect the
    // memory used.
    std::array<guchar, 64 * 1024> buffer;
    while (true) {
        ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before it delivered anything; trying again loses no data.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail();
        if (!count)
            break;
        // A read may return less than the buffer holds, so only count bytes are added. An empty
        // file skips this and still has a valid digest.
        g_checksum_update(checksum.get(), buffer.data(), count);
    }
    // The text belongs to the checksum, so it is copied before the checksum is freed on return.
    return std::string(g_checksum_get_string(checksum.get()));
}

// Checks form only: whether the URL leads anywhere is left to locateExtension. When it returns
// nothing, entryProblem puts the reason into words.
std::optional<ExtensionEntry> extensionEntry(const PropertyValue& value)
{
    const PropertyDictionary* dictionary = value.dictionary();
    if (!dictionary)
        return std::nullopt;
    auto string = [&](const char* key) -> const std::string* {
        const PropertyValue* found = find(*dictionary, key);
        return found ? found->string() : nullptr;
    };
    const std::string* name = string("Name");
    const std::string* url = string("URL");
    // An empty URL is a path relative to the bundle like any other: the bundle's own folder.
    if (!name || !url || !isUsableExtensionName(*name))
        return std::nullopt;
    ExtensionEntry entry { *name, *url, std::nullopt };
    // The key's presence decides, not its type. A SHA256 that is not a string becomes an empty
    // digest, so the later check fails; leaving it unset would treat the entry as one that asks
    // for no check.
    if (find(*dictionary, "SHA256")) {
        const std::string* digest = string("SHA256");
        entry.sha256 = digest ? *digest : std::string();
    }
    return entry;
}

const char* failureMessage(Failure failure)
{
    switch (failure) {
    case Failure::CouldNotInitialize:
        return "Could not initialize the installer";
    case Failure::CouldNotDownload:
        return "Could not download an installer extension";
    case Failure::CouldNotSave:
        return "Could not save an installer extension to disk";
    case Failure::CouldNotLocate:
        return "Could not locate an installer extension";
    case Failure::CouldNotVerify:
        return "Could not verify an installer extension";
    case Failure::CouldNotExtract:
        return "Could not extract an installer extension";
    }
    return "Could not initialize the installer";
}

namespace {

    // What the locating step hands to the unpacking step: an archive or folder that was found and
    // has passed the checks that apply to it.
    struct LocatedExtension {
        std::string name;
        std::string url;
        std::string archivePath;
        // In development mode: a folder of the author's, copied rather than unpacked.
        bool isFolder { false };
    };
    using Location = std::variant<LocatedExtension, Failure, TerminationRequested>;

    // Returns the failure it was given, so a caller can log and leave in one return statement.
    Failure logFailure(ExtensionServices& services, const std::string& name, const std::string& url, Failure failure,
        const std::string& reason)
    {
        services.log("Extension " + name + " (" + url + "): " + reason);
        return failure;
    }

    // Everything before the unpacking: the archive found or fetched, and checked.
    Location locateExtension(const PropertyValue& value, const std::string& temporaryDirectory,
        const std::string& bundlePath, ExtensionServices& services, ExtensionFolders folders)
    {
        // Runs on the caller's thread, one entry at a time, in both ways of preparing. Each return
        // is a located extension, a failure whose reason has been logged, or a requested quit.
        auto entry = extensionEntry(value);
        if (!entry) {
            services.log(entryProblem(value));
            return Failure::CouldNotLocate;
        }
        auto fail = [&](Failure failure, const std::string& reason) {
            return logFailure(services, entry->name, entry->url, failure, reason);
        };

        // Filled by whichever service fails, and read right after that call.
        std::string reason;
        std::string archivePath;
        if (archiveLocation(entry->url) == ArchiveLocation::Download) {
            auto data = services.download(entry->url, reason);
            // A quit during the download may be what cut it short: that is no failure to report.
            if (services.isTerminationRequested())
                return TerminationRequested {};
            if (!data)
                return fail(Failure::CouldNotDownload, "download failed: " + reason);
            auto fileName = downloadedArchiveName(entry->url);
            if (!fileName)
                return fail(Failure::CouldNotSave, "the URL ends in no file name to save the archive under");
            // The save goes through the service with the final path, and from here on a downloaded
            // archive is treated like a local one.
            archivePath = temporaryDirectory + "/" + *fileName;
            if (!services.saveAtomically(archivePath, *data, reason))
                return fail(Failure::CouldNotSave, "cannot save " + archivePath + ": " + reason);
        } else {
            auto path = localArchivePath(entry->url, bundlePath);
            if (!path)
                return fail(Failure::CouldNotLocate, "the file URL names no file on this machine");
            archivePath = std::move(*path);
        }

        if (!services.exists(archivePath, reason))
            return fail(Failure::CouldNotLocate, "nothing at " + archivePath + ": " + reason);

        // Comes before the digest check because a folder cannot be hashed like a file. When
        // folders are refused, the entry fails here and never reaches the unpacking.
        if (services.isDirectory(archivePath)) {
            if (folders == ExtensionFolders::Refused)
                return fail(Failure::CouldNotExtract,
                    archivePath + " is a folder, not an archive; only foyer --dev reads an extension from its folder");
            // A folder has no digest to check; the author's own files are what is wanted.
            services.log("Extension " + entry->name + " is read from the folder " + archivePath
                + (entry->sha256 ? "; its SHA256 is not checked" : ""));
            return LocatedExtension { entry->name, entry->url, archivePath, true };
        }

        // The service's digest is compared as it comes, so it has to be in lower case; only the
        // author's value is lowered.
        if (entry->sha256) {
            auto digest = services.sha256(archivePath, reason);
            if (!digest)
                return fail(Failure::CouldNotVerify, "cannot read " + archivePath + ": " + reason);
            // A value that is no digest matches no real one and is told as such.
            if (lowercased(*entry->sha256) != *digest) {
                // Only the message differs. A SHA256 of "abc" is quoted and called no digest,
                // where a well-formed one is shown next to the real digest for comparison.
                std::string expected = isHexDigest(*entry->sha256)
                    ? *entry->sha256
                    : "\"" + *entry->sha256 + "\", which is not 64 hexadecimal digits";
                return fail(
                    Failure::CouldNotVerify, "the archive's SHA-256 is " + *digest + ", SHA256 gives " + expected);
            }
        } else if (entry->url.starts_with("http://"))
            services.log("Installer extension is not verified: " + entry->url);
        // Reached when the digest matched or none was given. Plain http without a digest leaves a
        // line in the log but does not stop the entry.
        return LocatedExtension { entry->name, entry->url, archivePath };
    }

    std::string missingPageReason(const LocatedExtension& located, const std::vector<std::string>& entries)
    {
        auto names = topLevelNames(entries, 5);
        std::string holds;
        for (const auto& name : names)
            holds += (holds.empty() ? "" : ", ") + name;
        return located.archivePath + " holds no " + located.name + "/index.html: its top level holds "
            + (holds.empty() ? "nothing" : holds) + ", and must hold the folder " + located.name
            + " with the page index.html in it";
    }

    Preparation unpackExtension(
        const LocatedExtension& located, const std::string& temporaryDirectory, ExtensionServices& services)
    {
        std::string reason;
        if (located.isFolder) {
            if (!services.copyFolder(located.archivePath, temporaryDirectory + "/" + located.name, reason))
                return logFailure(services, located.name, located.url, Failure::CouldNotExtract,
                    "cannot copy the folder " + located.archivePath + ": " + reason);
            return PreparedExtension { located.name, pageURL(temporaryDirectory, located.name), located.archivePath };
        }
        bool isExtracted = services.extract(located.archivePath, temporaryDirectory, reason);
        if (services.isTerminationRequested())
            return TerminationRequested {};
        if (!isExtracted)
            return logFailure(services, located.name, located.url, Failure::CouldNotExtract,
                located.archivePath + " does not unpack: " + reason);
        // Without it the window would wait for a page that never loads.
        if (!services.hasPage(temporaryDirectory + "/" + located.name + "/index.html"))
            return logFailure(services, located.name, located.url, Failure::CouldNotExtract,
                missingPageReason(located, services.archiveEntries(located.archivePath)));
        return PreparedExtension { located.name, pageURL(temporaryDirectory, located.name) };
    }

    // One entry's services, its log lines kept until they are due.
    class DeferredLog final : public ExtensionServices {
    public:
        explicit DeferredLog(ExtensionServices& services)
            : m_services(services)
        {
        }
        std::optional<std::vector<uint8_t>> download(const std::string& url, std::string& reason) override
        {
            return m_services.download(url, reason);
        }
        bool saveAtomically(const std::string& path, std::span<const uint8_t> data, std::string& reason) override
        {
            return m_services.saveAtomically(path, data, reason);
        }
        bool exists(const std::string& path, std::string& reason) override { return m_services.exists(path, reason); }
        bool isDirectory(const std::string& path) override { return m_services.isDirectory(path); }
        bool copyFolder(const std::string& source, const std::string& destination, std::string& reason) override
        {
            return m_services.copyFolder(source, destination, reason);
        }
        std::optional<std::string> sha256(const std::string& path, std::string& reason) override
        {
            return m_services.sha256(path, reason);
        }
        bool extract(const std::string& archivePath, const std::string& destination, std::string& reason) override
        {
            return m_services.extract(archivePath, destination, reason);
        }
        bool hasPage(const std::string& pagePath) override { return m_services.hasPage(pagePath); }
        std::vector<std::string> archiveEntries(const std::string& archivePath) override
        {
            return m_services.archiveEntries(archivePath);
        }
        bool isTerminationRequested() override { return m_services.isTerminationRequested(); }
        void log(const std::string& line) override { m_lines.push_back(line); }

        // Passes the lines on in the order they came and forgets them, so a second flush would
        // repeat nothing.
        void flush()
        {
            for (auto& line : m_lines)
                m_services.log(line);
            m_lines.clear();
        }

    private:
        ExtensionServices& m_services;
        std::vector<std::string> m_lines;
    };

}

// Prepares one entry on the caller's thread, with its log lines written at once instead of being
// held back.
Preparation prepareExtension(const PropertyValue& value, const std::string& temporaryDirectory,
    const std::string& bundlePath, ExtensionServices& services, ExtensionFolders folders)
{
    auto location = locateExtension(value, temporaryDirectory, bundlePath, services, folders);
    if (auto* located = std::get_if<LocatedExtension>(&location))
        return unpackExtension(*located, temporaryDirectory, services);
    if (auto* failure = std::get_if<Failure>(&location))
        return *failure;
    return TerminationRequested {};
}

Preparations prepareExtensions(const PropertyArray& entries, const std::string& temporaryDirectory,
    const std::string& bundlePath, ExtensionServices& services, unsigned sideBySide, ExtensionFolders folders)
{
    // Downloads and checks one after another, as far as the first that fails: a later entry's
    // archive is never unpacked when an earlier one could not be found.
    std::vector<std::unique_ptr<DeferredLog>> logs;
    // Grows in step with logs, so an index means the same entry in both.
    std::vector<Location> locations;
    for (const PropertyValue& entry : entries) {
        logs.push_back(std::make_unique<DeferredLog>(services));
        locations.push_back(locateExtension(entry, temporaryDirectory, bundlePath, *logs.back(), folders));
        // The entry that stopped the loop is kept as the last location. If the third of four
        // fails, there are three locations, the first two are still unpacked and the fourth is
        // never looked at.
        if (!std::holds_alternative<LocatedExtension>(locations.back()))
            break;
    }

    // Sized before the threads start and not resized after. Each worker writes only the elements
    // whose index it drew, so no lock is needed.
    std::vector<std::optional<Preparation>> unpacked(locations.size());
    std::atomic<size_t> next { 0 };
    std::atomic<size_t> running { 0 };
    auto unpackSome = [&] {
        // The atomic increment gives each index to one worker. With two workers and three entries
        // they draw 0 and 1, the first to finish draws 2, and the draws 3 and 4 end them both.
        for (size_t index = next++; index < locations.size(); index = next++) {
            if (auto* located = std::get_if<LocatedExtension>(&locations[index]))
                unpacked[index] = unpackExtension(*located, temporaryDirectory, *logs[index]);
        }
        // Lowered before the notification, so that a waiter woken by the last worker finds 0. The
        // other way round it could still see 1 and wait for a signal that does not come.
        --running;
        services.unpackingProgressed();
    };
    {
        // Leaving this block joins the threads, so the results below are complete and visible even
        // if the wait ends early.
        std::vector<std::jthread> threads;
        // At least one worker, even when sideBySide is 0, and no more than there are locations: 4
        // side by side with 2 locations gives 2. Without entries no thread starts and the wait
        // condition holds at once.
        size_t count = std::min<size_t>(std::max(1u, sideBySide), locations.size());
        // Set before the first thread starts. A quick worker would otherwise lower it from 0,
        // which wraps round to a huge number.
        running = count;
        for (size_t index = 0; index < count; ++index)
            threads.emplace_back(unpackSome);
        services.waitForUnpacking([&] { return !running; });
    }

    std::vector<PreparedExtension> prepared;
    // Goes by the order of the entries, not by which worker finished first. If entry 0 does not
    // unpack and entry 1 could not be found, the failure of entry 0 is returned.
    for (size_t index = 0; index < locations.size(); ++index) {
        // Flushed before the tests, so a failing entry's own lines still appear; those of later
        // entries are dropped with their logs.
        logs[index]->flush();
        if (auto* failure = std::get_if<Failure>(&locations[index]))
            return *failure;
        if (std::holds_alternative<TerminationRequested>(locations[index]))
            return TerminationRequested {};
        // The optional holds a value here: both other kinds of location have returned above, and
        // each located entry was unpacked by a worker.
        if (auto* failure = std::get_if<Failure>(&*unpacked[index]))
            return *failure;
        if (std::holds_alternative<TerminationRequested>(*unpacked[index]))
            return TerminationRequested {};
        prepared.push_back(std::get<PreparedExtension>(std::move(*unpacked[index])));
    }
    return prepared;
}

namespace {

    constexpr std::array<std::string_view, 8> infoKeys { "CFBundleName", "PREFERENCES", "CFBundleIconFile",
        "FoyerWebInspector", "FoyerDevelopment", "FoyerAllowsElevation", "FoyerAllowsRemoteFrames",
        "FoyerCompressedArchives" };
    constexpr std::array<std::string_view, 3> preferencesKeys { "Environment", "Window", "Extensions" };
    constexpr std::array<std::string_view, 2> windowKeys { "Width", "Height" };
    constexpr std::array<std::string_view, 3> entryKeys { "Name", "URL", "SHA256" };

    // A key close to a known one gets a suggestion even when it has a platform prefix; the
    // prefixes only silence the plain "Unknown key" line.
    void warnOfUnknownKeys(const PropertyDictionary& dictionary, std::span<const std::string_view> knownKeys,
        const std::string& place, std::vector<std::string>& warnings, bool isPlatformFamilyExpected = false)
    {
        for (const auto& [key, value] : dictionary) {
            if (std::find(knownKeys.begin(), knownKeys.end(), key) != knownKeys.end())
                continue;
            if (auto nearest = nearestName(key, knownKeys))
                warnings.push_back(key + ": did you mean " + std::string(*nearest) + "?");
            else if (!isPlatformFamilyExpected
                || !(key.starts_with("CF") || key.starts_with("NS") || key.starts_with("LS")))
                warnings.push_back("Unknown key " + key + " in " + place);
        }
    }

}

std::vector<std::string> unknownKeyWarnings(const PropertyDictionary& info, const PropertyDictionary& preferences)
{
    std::vector<std::string> warnings;
    warnOfUnknownKeys(info, infoKeys, "Info.plist", warnings, true);
    warnOfUnknownKeys(preferences, preferencesKeys, "the preferences", warnings);
    // "Environment" is not looked into, because its keys are variable names of the author's
    // choice.
    if (const PropertyValue* window = find(preferences, "Window")) {
        if (const PropertyDictionary* dictionary = window->dictionary())
            warnOfUnknownKeys(*dictionary, windowKeys, "Window", warnings);
    }
    const PropertyValue* extensions = find(preferences, "Extensions");
    const PropertyArray* entries = extensions ? extensions->array() : nullptr;
    // A null list ends the loop at once. Entries that are not dictionaries are passed over, since
    // they have no keys to compare.
    for (size_t index = 0; entries && index < entries->size(); ++index) {
        const PropertyDictionary* dictionary = (*entries)[index].dictionary();
        if (!dictionary)
            continue;
        const PropertyValue* name = find(*dictionary, "Name");
        // Counts from 1 for the reader: the first entry without a string Name is called
        // "Extensions entry 1".
        std::string place
            = "Extensions entry " + (name && name->string() ? *name->string() : std::to_string(index + 1));
        warnOfUnknownKeys(*dictionary, entryKeys, place, warnings);
    }
    return warnings;
}

std::optional<std::vector<std::string>> unknownKeyWarnings(
    const std::string& infoPath, const std::string& preferencesPath, std::string& reason)
{
    auto read = [&reason](const std::string& path) -> std::optional<PropertyDictionary> {
        std::string error;
        auto value = readPropertyListFile(path, &error);
        if (value && value->dictionary())
            return *value->dictionary();
        reason = path + ": " + (value ? std::string("its top level is not a dictionary") : error);
        return std::nullopt;
    };
    auto info = read(infoPath);
    auto preferences = info ? read(preferencesPath) : std::nullopt;
    if (!preferences)
        return std::nullopt;
    return unknownKeyWarnings(*info, *preferences);
}

// Works on the text of the path alone. From "/opt/A/Contents/bin/run" it takes
// "/opt/A/Contents/bin", then "/opt/A/Contents", and returns "/opt/A"; the folder between may have
// any name.
std::optional<std::string> bundlePathForExecutable(const std::string& executablePath)
{
    std::filesystem::path executable(executablePath);
    if (!executable.is_absolute() || !executable.has_filename())
        return std::nullopt;
    std::filesystem::path directory = executable.parent_path();
    std::filesystem::path contents = directory.parent_path();
    // The parent of the root is the root itself, so equal paths mean there is no level left to
    // climb.
    if (directory == contents || contents.filename() != "Contents")
        return std::nullopt;
    std::filesystem::path bundle = contents.parent_path();
    if (bundle == contents)
        return std::nullopt;
    return bundle.string();
}

std::optional<std::string> startedAsPath(
    const std::string& argument0, const std::string& workingDirectory, const char* searchPath)
{
    if (argument0.empty())
        return std::nullopt;
    // A name with a slash was not searched for, so it is made absolute without testing that it
    // exists.
    if (argument0.find('/') != std::string::npos)
        return absolutePath(argument0, workingDirectory);
    if (!searchPath)
        return std::nullopt;
    std::string_view directories(searchPath);
    while (true) {
        auto colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        // An empty entry means the working directory, as the shell that started us read it.
        std::string candidate
            = absolutePath(std::string(directory.empty() ? "." : directory) + "/" + argument0, workingDirectory);
        struct stat status;
        // Execute permission alone is not enough, because folders have it too. stat follows
        // symbolic links, but the path returned is that of the link.
        if (!::stat(candidate.c_str(), &status) && S_ISREG(status.st_mode) && !::access(candidate.c_str(), X_OK))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        // Drops the entry with its colon. "/a:" leaves an empty rest, which the next round reads
        // as one last empty entry.
        directories.remove_prefix(colon + 1);
    }
}

// Takes what follows the last "zoneinfo/": in "/usr/share/zoneinfo/Europe/Rome" it starts at 11
// and is 9 long, so the name begins at 20 and is "Europe/Rome". The part before it does not
// matter, so relative link targets work too.
std::optional<std::string> timeZoneName(const std::string& localtimeTarget)
{
    constexpr std::string_view directory = "zoneinfo/";
    auto position = localtimeTarget.rfind(directory);
    if (position == std::string::npos)
        return std::nullopt;
    std::string name = localtimeTarget.substr(position + directory.size());
    // A name that is empty, absolute or contains ".." does not stay below the zoneinfo folder as a
    // zone name must.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
        return std::nullopt;
    return name;
}

// Lets a bundle named with a trailing slash or a leading "./" come out in the same form as one
// named plainly. Whether it exists is not tested.
std::string absoluteBundlePath(const std::string& argument, const std::string& workingDirectory)
{
    return absolutePath(argument, workingDirectory);
}

}
