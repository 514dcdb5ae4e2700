#pragma once

#include "Installer/EnvironmentValue.h"
#include "platform/desktop/Geometry.h"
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

// "file://localhost/%@/%@/index.html", both parts unescaped.
std::string pageURL(const std::string& temporaryDirectory, const std::string& name);

// A Name becomes a directory of the temporary directory and a page URL segment: it must be one
// plain path component.
bool isUsableExtensionName(std::string_view);

// True when the file's SHA-256 is `hexDigest` (64 hex digits, either case). Streams the file.
bool fileHasSHA256(const std::string& path, std::string_view hexDigest);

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
// work; tests give their own.
class ExtensionServices {
public:
    virtual ~ExtensionServices() = default;
    virtual std::optional<std::vector<uint8_t>> download(const std::string& url) = 0;
    virtual bool saveAtomically(const std::string& path, std::span<const uint8_t> data) = 0;
    virtual bool exists(const std::string& path) = 0;
    virtual bool hasSHA256(const std::string& path, const std::string& hexDigest) = 0;
    virtual bool extract(const std::string& archivePath, const std::string& destination) = 0;
    // A quit command arrived while start-up was busy.
    virtual bool isTerminationRequested() = 0;
    virtual void log(const std::string& line) = 0;
};

struct PreparedExtension {
    std::string name;
    std::string pageURL;
};
struct TerminationRequested { };
using Preparation = std::variant<PreparedExtension, Failure, TerminationRequested>;

// Finds, fetches, checks and unpacks one "Extensions" entry into `temporaryDirectory`.
Preparation prepareExtension(const PropertyValue& entry, const std::string& temporaryDirectory,
    const std::string& bundlePath, ExtensionServices&);

// The bundle a shell started as `executablePath` (absolute, symlinks kept) belongs to: <B> for
// <B>/Contents/<dir>/<file>.
std::optional<std::string> bundlePathForExecutable(const std::string& executablePath);

// The absolute path the process was started as: argv[0] against the working directory, or found
// on `searchPath` when it has no slash. Symbolic links are kept.
std::optional<std::string> startedAsPath(
    const std::string& argument0, const std::string& workingDirectory, const char* searchPath);

// A bundle argument as an absolute path, without "." components or a trailing slash.
std::string absoluteBundlePath(const std::string& argument, const std::string& workingDirectory);

}
