#pragma once

#include "Installer/EnvironmentValue.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/PropertyList.h"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The decisions of start-up, apart from the window, the alerts and the web engine, so that each
// can be checked on its own.
namespace Foyer::Startup {

using Foyer::Environment;
// How the process ends, for scripts that run an installer: 0 after a run that quit as usual
// (the page, the user or a signal quit), these otherwise.
constexpr int startupFailureStatus = 1; // a start-up failure, or no "Extensions"
constexpr int usageStatus = 2; // the command line is wrong, or names no bundle to run
constexpr int timedOutStatus = 124; // an unattended run made no progress for its time-out, as timeout(1)

// getenv's shape: null when the variable is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The environment dictionary: PATH, LOGNAME, USER and HOME from the process, then the
// preferences' "Environment" over them, then TMPDIR over everything. Values that are not strings
// are left out: every value ends up in a child process's environment.
Environment makeEnvironment(
    const EnvironmentLookup&, const PropertyDictionary& preferences, const std::string& temporaryDirectory);

constexpr Size defaultWindowSize { 620, 450 };
// "Window" with both a positive "Width" and "Height" gives that size, anything else the default.
Size windowSize(const PropertyDictionary& preferences);

enum class ArchiveLocation {
    Download, // "http://", "https://"
    FileURL, // "file://"
    AbsolutePath, // "/"
    BundleRelative, // anything else, schemes in capitals included
};
ArchiveLocation archiveLocation(std::string_view url);

// The archive's path for every location but a download. None for a file URL that names no local
// file (a bad escape, a remote host): such an archive cannot be located.
std::optional<std::string> localArchivePath(const std::string& url, const std::string& bundlePath);

// A downloaded archive is saved under the URL text's last path component, a query included. None
// when that component could not be a file inside the temporary directory ("", ".", "..").
std::optional<std::string> downloadedArchiveName(std::string_view url);

// The first `limit` distinct names at an archive's top level, in archive order, a folder with a
// trailing "/" ("./" and "." components dropped), then "and N more" when there are more.
std::vector<std::string> topLevelNames(const std::vector<std::string>& entries, size_t limit);

// "file://localhost/%@/%@/index.html", both parts unescaped.
std::string pageURL(const std::string& temporaryDirectory, const std::string& name);

// A Name becomes a directory of the temporary directory and a page URL segment: it must be one
// plain path component.
bool isUsableExtensionName(std::string_view);

// True when the file's SHA-256 is `hexDigest` (64 hex digits, either case). Streams the file.
bool fileHasSHA256(const std::string& path, std::string_view hexDigest);
// The file's SHA-256 as 64 lowercase hex digits; none, with the system's reason, when it cannot be
// read.
std::optional<std::string> fileSHA256(const std::string& path, std::string* errorDescription = nullptr);

struct ExtensionEntry {
    std::string name;
    std::string url;
    // Present when the entry has "SHA256"; a value that is not a string is kept as "", which
    // matches no archive.
    std::optional<std::string> sha256;
};
// None for an entry that is not a dictionary, lacks a string "Name" or "URL", or has an unusable
// Name.
std::optional<ExtensionEntry> extensionEntry(const PropertyValue&);

enum class Failure {
    CouldNotInitialize,
    CouldNotDownload,
    CouldNotSave,
    CouldNotLocate,
    CouldNotVerify,
    CouldNotExtract,
};
// The English text of the failure's alert.
const char* failureMessage(Failure);

// What preparing an extension needs from the system. The shell's own implementation does the real
// work; tests give their own. A step that fails puts the system's reason (an error text, an HTTP
// status) in `reason`: the author reads it in the line logged before the alert.
class ExtensionServices {
public:
    virtual ~ExtensionServices() = default;
    virtual std::optional<std::vector<uint8_t>> download(const std::string& url, std::string& reason) = 0;
    virtual bool saveAtomically(const std::string& path, std::span<const uint8_t> data, std::string& reason) = 0;
    virtual bool exists(const std::string& path, std::string& reason) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    // Replaces `destination` with a copy of the folder `source`, links inside it followed.
    virtual bool copyFolder(const std::string& source, const std::string& destination, std::string& reason) = 0;
    // 64 lowercase hex digits, or none when the file cannot be read.
    virtual std::optional<std::string> sha256(const std::string& path, std::string& reason) = 0;
    virtual bool extract(const std::string& archivePath, const std::string& destination, std::string& reason) = 0;
    // Whether an unpacked archive gave the extension its page, a regular file. By default it did.
    virtual bool hasPage(const std::string& pagePath)
    {
        (void)pagePath;
        return true;
    }
    // Every entry's name, for telling an author what an archive without its page holds instead.
    virtual std::vector<std::string> archiveEntries(const std::string& archivePath)
    {
        (void)archivePath;
        return {};
    }
    // A quit command arrived while start-up was busy.
    virtual bool isTerminationRequested() = 0;
    // While archives unpack on threads of their own, the thread that asked waits here until
    // `isDone` holds, free to do other work; `unpackingProgressed` is called, from those threads,
    // each time one ends. By default it waits for them doing nothing else.
    virtual void waitForUnpacking(const std::function<bool()>& isDone) { (void)isDone; }
    virtual void unpackingProgressed() { }
    virtual void log(const std::string& line) = 0;
};

struct PreparedExtension {
    std::string name;
    std::string pageURL;
    // The folder the page was copied from, for an extension read from its folder; empty for an
    // archive.
    std::string sourceFolder {};
};
struct TerminationRequested { };
using Preparation = std::variant<PreparedExtension, Failure, TerminationRequested>;

// What becomes of an entry whose URL names a local folder rather than an archive.
enum class ExtensionFolders {
    Refused, // a finished installer's extensions are archives
    Copied, // an author's edit-reload run: the folder is copied as it is, and again on each reload
};

// Finds, fetches, checks and unpacks one "Extensions" entry into `temporaryDirectory`. Before it
// gives a failure it logs one line that names the extension, its URL and the reason:
// "Extension NAME (URL): REASON".
Preparation prepareExtension(const PropertyValue& entry, const std::string& temporaryDirectory,
    const std::string& bundlePath, ExtensionServices&, ExtensionFolders = ExtensionFolders::Refused);

// Every entry prepared as prepareExtension prepares each, one after another in list order, with
// the archives unpacked side by side, up to `sideBySide` at once: `extract` must take calls from
// several threads. What it gives and what it logs are what one after another gives: the pages in
// list order, or the first failure in list order with the log lines of the entries up to it and
// of none after it.
using Preparations = std::variant<std::vector<PreparedExtension>, Failure, TerminationRequested>;
Preparations prepareExtensions(const PropertyArray& entries, const std::string& temporaryDirectory,
    const std::string& bundlePath, ExtensionServices&, unsigned sideBySide,
    ExtensionFolders = ExtensionFolders::Refused);

// One line per key that the shell does not read in Info.plist, the preferences, their "Window"
// and each "Extensions" entry, so that a misspelt key does not go unnoticed: "Widht: did you mean
// Width?" when a known key is close, else "Unknown key Foo in Window". Info.plist keys of the
// platform's own families (CF..., NS..., LS...) are expected there and named only when close to
// a key the shell reads.
std::vector<std::string> unknownKeyWarnings(const PropertyDictionary& info, const PropertyDictionary& preferences);

// The same lines for an Info.plist and a preferences file not yet in a bundle: make-bundle asks the
// shell it packs, so that it names each key as that shell's log will. None, with the reason, when
// a file is no property list whose top level is a dictionary.
std::optional<std::vector<std::string>> unknownKeyWarnings(
    const std::string& infoPath, const std::string& preferencesPath, std::string& reason);

// The bundle a shell started as `executablePath` (absolute, symlinks kept) belongs to: <B> for
// <B>/Contents/<dir>/<file>.
std::optional<std::string> bundlePathForExecutable(const std::string& executablePath);

// The absolute path the process was started as: argv[0] against the working directory, or found
// on `searchPath` when it has no slash. Symbolic links are kept.
std::optional<std::string> startedAsPath(
    const std::string& argument0, const std::string& workingDirectory, const char* searchPath);

// The zone name in a /etc/localtime link's target ("../usr/share/zoneinfo/Europe/Paris" gives
// "Europe/Paris"); none for a target outside a zoneinfo directory.
std::optional<std::string> timeZoneName(const std::string& localtimeTarget);

// A bundle argument as an absolute path, without "." components or a trailing slash.
std::string absoluteBundlePath(const std::string& argument, const std::string& workingDirectory);

}
