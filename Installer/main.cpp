#include "Installer/AppDelegate.h"
#include "Installer/Startup.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Bundle.h"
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
               "Runs the installer BUNDLE, a directory that holds Contents/Info.plist.\n"
               "Started as BUNDLE/Contents/<dir>/foyer (a copy or a link inside the bundle),\n"
               "it runs that bundle without being told.\n"
               "\n"
               "  --help     show this help and exit\n"
               "  --version  show the version and exit\n"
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

// The bundle to run, or the exit status when there is none to run.
std::optional<std::string> bundlePathFromArguments(int argc, char** argv, int& exitStatus)
{
    auto directory = workingDirectory();
    if (argc == 1) {
        std::optional<std::string> startedAs;
        if (directory)
            startedAs = Foyer::Startup::startedAsPath(argv[0] ? argv[0] : "", *directory, std::getenv("PATH"));
        if (auto bundle = startedAs ? Foyer::Startup::bundlePathForExecutable(*startedAs) : std::nullopt)
            return bundle;
        std::fputs("foyer: no installer bundle given, and foyer was not started from inside one\n", stderr);
        printUsage(stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    std::string_view argument = argv[1];
    if (argc == 2 && argument == "--help") {
        printUsage(stdout);
        exitStatus = EXIT_SUCCESS;
        return std::nullopt;
    }
    if (argc == 2 && argument == "--version") {
        std::fputs("foyer " FOYER_VERSION "\n", stdout);
        exitStatus = EXIT_SUCCESS;
        return std::nullopt;
    }
    if (argc > 2 || (argument.starts_with("-") && argument.size() > 1) || argument.empty()) {
        printUsage(stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    if (!directory && !argument.starts_with("/")) {
        std::fputs("foyer: the working directory cannot be read; give the bundle as an absolute path\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    return Foyer::Startup::absoluteBundlePath(std::string(argument), directory.value_or("/"));
}

}

int main(int argc, char** argv)
{
    int exitStatus = EXIT_SUCCESS;
    auto bundlePath = bundlePathFromArguments(argc, argv, exitStatus);
    if (!bundlePath)
        return exitStatus;
    Foyer::Bundle::setMainBundlePath(*bundlePath);
    Foyer::Application::shared().run(Foyer::AppDelegate::shared());
}
