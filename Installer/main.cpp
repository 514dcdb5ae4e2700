#include "Installer/AppDelegate.h"
#include "Installer/Startup.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Bundle.h"
#include "platform/desktop/Log.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifndef FOYER_VERSION
#define FOYER_VERSION "0.1.0"
#endif

namespace {

constexpr int usageError = Foyer::Startup::usageStatus;

void printUsage(std::FILE* stream)
{
    std::fputs("Usage: foyer BUNDLE\n"
               "       foyer --log FILE BUNDLE\n"
               "Runs the installer BUNDLE, a directory that holds Contents/Info.plist.\n"
               "Started as BUNDLE/Contents/<dir>/foyer (a copy or a link inside the bundle),\n"
               "it runs that bundle without being told.\n"
               "\n"
               "  --log FILE  also write every log line to FILE (appended), each after its time\n"
               "  --help      show this help and exit\n"
               "  --version   show the version and exit\n"
               "\n"
               "Exit status: 0 when the installer quits as usual, 1 when it cannot start\n"
               "(an alert said why, and the log line before it gives the reason),\n"
               "2 when the command line is wrong or names no bundle.\n",
        stream);
}

std::optional<std::string> workingDirectory()
{
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return path.string();
}

struct CommandLine {
    std::optional<std::string> bundleArgument;
    std::optional<std::string> logFile;
};

// The options and the bundle argument, or the exit status when there is nothing to run.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitStatus)
{
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        printUsage(stdout);
        exitStatus = EXIT_SUCCESS;
        return std::nullopt;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("foyer " FOYER_VERSION "\n", stdout);
        exitStatus = EXIT_SUCCESS;
        return std::nullopt;
    }
    CommandLine commandLine;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--log" && index + 1 < argc && *argv[index + 1] && !commandLine.logFile) {
            commandLine.logFile = argv[++index];
            continue;
        }
        if (argument.starts_with("--log=") && argument.size() > 6 && !commandLine.logFile) {
            commandLine.logFile = std::string(argument.substr(6));
            continue;
        }
        if ((argument.starts_with("-") && argument.size() > 1) || argument.empty() || commandLine.bundleArgument) {
            printUsage(stderr);
            exitStatus = usageError;
            return std::nullopt;
        }
        commandLine.bundleArgument = std::string(argument);
    }
    return commandLine;
}

// The bundle to run, or the exit status when there is none to run.
std::optional<std::string> bundlePath(const CommandLine& commandLine, const char* argument0, int& exitStatus)
{
    auto directory = workingDirectory();
    if (!commandLine.bundleArgument) {
        std::optional<std::string> startedAs;
        if (directory)
            startedAs = Foyer::Startup::startedAsPath(argument0 ? argument0 : "", *directory, std::getenv("PATH"));
        if (auto bundle = startedAs ? Foyer::Startup::bundlePathForExecutable(*startedAs) : std::nullopt)
            return bundle;
        std::fputs("foyer: no installer bundle given, and foyer was not started from inside one\n", stderr);
        printUsage(stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    const std::string& argument = *commandLine.bundleArgument;
    if (!directory && !argument.starts_with("/")) {
        std::fputs("foyer: the working directory cannot be read; give the bundle as an absolute path\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    return Foyer::Startup::absoluteBundlePath(argument, directory.value_or("/"));
}

// Without TZ, glibc's mktime reads /etc/localtime's status again on every call, under a lock of
// the whole process. The archive library calls it for every entry each of an extraction's threads
// reads, so they would take turns at that lock; named, the zone is read once. It is the zone the
// system gives, by the name the web engine reads from the same link.
void nameTheSystemTimeZone()
{
    if (std::getenv("TZ"))
        return;
    std::error_code error;
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (error)
        return;
    // A name is looked up in the C library's own zone directory: it must name the same file there.
    auto name = Foyer::Startup::timeZoneName(target.string());
    if (name && std::filesystem::is_regular_file("/usr/share/zoneinfo/" + *name, error))
        setenv("TZ", name->c_str(), 0);
}

}

int main(int argc, char** argv)
{
    nameTheSystemTimeZone();
    int exitStatus = EXIT_SUCCESS;
    auto commandLine = parseCommandLine(argc, argv, exitStatus);
    if (!commandLine)
        return exitStatus;
    auto path = bundlePath(*commandLine, argv[0], exitStatus);
    if (!path)
        return exitStatus;
    if (commandLine->logFile) {
        std::string error;
        if (!Foyer::setLogFile(*commandLine->logFile, &error)) {
            std::fprintf(
                stderr, "foyer: cannot write the log file %s: %s\n", commandLine->logFile->c_str(), error.c_str());
            return usageError;
        }
    }
    Foyer::Bundle::setMainBundlePath(*path);
    Foyer::Application::shared().run(Foyer::AppDelegate::shared());
}
