/*
 * Turns the command line into one of three jobs: listing what is installed, uninstalling by
 * identifier, or running an installer bundle. The parsing and set-up steps share a convention: an
 * empty optional or false means stop, and the exit status has then been set through the reference
 * they were given. For a bundle, main goes in a fixed order: find the bundle, open the log, catch
 * signals, configure the run and its display, then hand over to the application. The usage text
 * serves twice, as help and as the list by which a wrong argument is told from an unknown one.
 */
#include "Installer/AnswersRecorder.h"
#include "Installer/AppDelegate.h"
#include "Installer/Startup.h"
#include "Installer/UnattendedRun.h"
#include "Installer/Uninstaller.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/PrivateDisplay.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/web/RendererFallback.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#ifndef FOYER_VERSION
// Must be a string literal, because --version joins it to the text around it at compile time. A
// build may define its own value first.
#define FOYER_VERSION "0.1.0"
#endif

namespace {

constexpr int usageError = Foyer::Startup::usageStatus;

// Written to standard output for --help, to standard error when no bundle is found, and into
// memory for usageText. The layout matters to reportWrongArgument, which finds an option by a
// space or "[" before its name and a space, "]" or line end after it, so a new option has to be
// written that way to be recognized.
void printUsage(std::FILE* stream)
{
    std::fputs("Usage: foyer BUNDLE\n"
               "       foyer [--dev] [--log FILE [--quiet]] BUNDLE\n"
               "       foyer --unattended [--answers FILE] [--timeout TIME] [--report FILE]\n"
               "                          [--log FILE [--quiet]] BUNDLE\n"
               "       foyer --check-keys INFO PREFERENCES\n"
               "       foyer --record-answers FILE [--log FILE [--quiet]] BUNDLE\n"
               "       foyer --uninstall IDENTIFIER [--force] [--dry-run] [--unattended]\n"
               "       foyer --list-installed [--json]\n"
               "Runs the installer BUNDLE, a directory that holds Contents/Info.plist.\n"
               "Started as BUNDLE/Contents/<dir>/foyer (a copy or a link inside the bundle),\n"
               "it runs that bundle without being told.\n"
               "\n"
               "  --log FILE      also write every log line to FILE (appended), each after its time\n"
               "  --quiet         write log lines to the --log FILE only, not to standard error\n"
               "  --dev           for authors: the web inspector, F5 and Ctrl+R reload the shown page,\n"
               "                  and an extension whose URL is a folder is read from it on each reload\n"
               "  --unattended    run with nobody at the screen: dialogs take the answers file's\n"
               "                  answers (else their defaults), each page's automation script\n"
               "                  drives it; without DISPLAY and WAYLAND_DISPLAY the installer runs\n"
               "                  on an X server of its own (Xvfb)\n"
               "  --answers FILE  the answers file (a property list) of an unattended run\n"
               "  --timeout TIME  end an unattended run that makes no progress for TIME: seconds,\n"
               "                  or a number followed by s, m or h (default 10m)\n"
               "  --report FILE   write what the run did as JSON to FILE when it ends\n"
               "  --check-keys    name each key of the Info.plist INFO and the preferences file\n"
               "                  PREFERENCES that a run would name in its log, and exit\n"
               "  --record-answers FILE\n"
               "                  run attended and write what the person answered (dialogs,\n"
               "                  choosers, the environment the pages set) to FILE, an answers file\n"
               "                  for --unattended runs; only its owner can read it\n"
               "  --uninstall ID  remove what the installer with the bundle identifier ID installed,\n"
               "                  newest first, and its receipt; files changed since are kept. With a\n"
               "                  display and without --unattended it asks first and tells the outcome\n"
               "  --force         with --uninstall: remove changed files too\n"
               "  --dry-run       with --uninstall: list what would go, remove nothing\n"
               "  --list-installed  one line per installed app: identifier, name, version, date,\n"
               "                  complete or incomplete, items\n"
               "  --json          with --list-installed: the same as a JSON array\n"
               "  --help          show this help and exit\n"
               "  --version       show the version and exit\n"
               "\n"
               "Exit status: 0 when the installer quits as usual, 1 when it cannot start\n"
               "(an alert said why, and the log line before it gives the reason),\n"
               "2 when the command line is wrong or names no bundle, 124 when an unattended\n"
               "run made no progress for its time-out, 128 + N when signal N ended it (143 for\n"
               "SIGTERM, 130 for SIGINT, 129 for SIGHUP and for a lost display), or the status\n"
               "a page set. --uninstall exits with 0 when everything listed is gone, 1 when\n"
               "something was kept or could not be removed, 2 for an identifier nothing was\n"
               "installed with.\n",
        stream);
}

// None when the directory cannot be read, for instance because it was deleted. That is not yet an
// error: bundlePath can still take an absolute path without it.
std::optional<std::string> workingDirectory()
{
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return path.string();
}

// Filled by parseCommandLine and read-only afterwards. An unset optional means the option was not
// given, which is also how a second use of it is noticed.
struct CommandLine {
    std::optional<std::string> bundleArgument;
    std::optional<std::string> logFile;
    // Counts for --uninstall too, where it turns off the question and the closing alert.
    bool isUnattended { false };
    std::optional<std::string> answersFile;
    std::optional<std::string> timeout;
    std::optional<std::string> reportFile;
    bool isDevelopmentMode { false };
    bool isQuiet { false };
    std::optional<std::string> recordAnswersFile;
    // What was installed, listed or removed; no bundle runs.
    std::optional<std::string> uninstallIdentifier;
    bool isForced { false };
    bool isDryRun { false };
    bool listsInstalled { false };
    bool isJSON { false };
};

// The usage as printUsage writes it: the options it names are the ones foyer takes.
std::string usageText()
{
    // The stream sets both variables when it is flushed or closed. The inner block closes it
    // before they are read; reading them earlier could miss text still held in the stream.
    char* buffer = nullptr;
    size_t size = 0;
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(open_memstream(&buffer, &size), &std::fclose);
        if (stream)
            printUsage(stream.get());
    }
    // The buffer comes from malloc, so it is given to free. The returned string is a copy made
    // before the owner lets go of it.
    std::unique_ptr<char, void (*)(void*)> owned(buffer, &std::free);
    return buffer ? std::string(buffer, size) : std::string();
}

// What is wrong with the argument, said first: the usage would hide it, so a hint to it follows.
void reportWrongArgument(std::string_view argument, const CommandLine& commandLine)
{
    // Cut at the equals sign so that the value does not hide the option: "--log=" gives "--log",
    // which the usage names, and the message then speaks of a missing value. Without the sign the
    // whole argument is the name.
    std::string name(argument.substr(0, argument.find('=')));
    // An option the usage names (" --log FILE", "[--quiet]") was given in a way it does not take.
    auto isNamedInUsage = [&name, usage = usageText()] {
        // Looks on after a match inside a longer word: "--re" is found in "--report", but the "p"
        // after it rules that place out. A name that ends the text reads the string's terminating
        // null, which matches none of the accepted characters.
        for (auto at = usage.find(name); at != std::string::npos; at = usage.find(name, at + 1)) {
            char before = at ? usage[at - 1] : ' ', after = usage[at + name.size()];
            if ((before == ' ' || before == '[') && (after == ' ' || after == ']' || after == '\n'))
                return true;
        }
        return false;
    };
    // The second case reads the bundle argument without a test. parseCommandLine sends a plain
    // word or a lone "-" here only when a bundle was already taken, so it is set; another caller
    // would have to keep to that.
    if (argument.empty())
        std::fputs("foyer: an empty argument names no bundle\n", stderr);
    else if (!argument.starts_with("-") || argument == "-")
        std::fprintf(stderr, "foyer: one bundle at a time, not both %s and %s\n", commandLine.bundleArgument->c_str(),
            std::string(argument).c_str());
    else if (isNamedInUsage())
        std::fprintf(
            stderr, "foyer: %s is given twice, without its value, or with arguments it does not take\n", name.c_str());
    else
        std::fprintf(stderr, "foyer: unknown option %s\n", name.c_str());
    std::fputs("Try 'foyer --help' for more information.\n", stderr);
}

// None when the receipt options make sense together, else what to tell.
std::optional<std::string> receiptOptionsProblem(const CommandLine& commandLine)
{
    // Checked on the finished command line, not while parsing, because the options may come in any
    // order: --force may stand before the --uninstall it belongs to.
    bool isUninstall = commandLine.uninstallIdentifier.has_value();
    if ((commandLine.isForced || commandLine.isDryRun) && !isUninstall)
        return "--force and --dry-run go with --uninstall IDENTIFIER";
    if (commandLine.isJSON && !commandLine.listsInstalled)
        return "--json goes with --list-installed";
    // --unattended is not among the refused options, since it has a meaning for --uninstall.
    if ((isUninstall || commandLine.listsInstalled)
        && (commandLine.bundleArgument || (isUninstall && commandLine.listsInstalled) || commandLine.answersFile
            || commandLine.timeout || commandLine.reportFile || commandLine.logFile || commandLine.isDevelopmentMode))
        return "--uninstall and --list-installed run no installer: give them no bundle and no run's options";
    return std::nullopt;
}

// "--NAME VALUE" or "--NAME=VALUE", given once, with a value that is not empty.
bool takeValueOption(std::string_view name, int argc, char** argv, int& index, std::optional<std::string>& value)
{
    std::string_view argument = argv[index];
    // An option already set is not taken again. The argument then passes the other options too and
    // ends in reportWrongArgument, which names it as given twice.
    if (value)
        return false;
    // Raising the index here moves the caller's loop past the value, so the value is not read as
    // an argument of its own. An empty or absent value leaves the index where it was.
    if (argument == name && index + 1 < argc && *argv[index + 1]) {
        value = argv[++index];
        return true;
    }
    // For "--log=a.txt" the name has 5 characters, the sign stands at index 5 and the value starts
    // at 6. "--log=" has only 6 characters and is refused as empty; "--logs=x" has an "s" at index
    // 5 and is not this option.
    if (argument.starts_with(name) && argument.size() > name.size() + 1 && argument[name.size()] == '=') {
        value = std::string(argument.substr(name.size() + 1));
        return true;
    }
    return false;
}

// For make-bundle, which runs the shell it packs to name the keys the way that shell's log will.
int checkKeys(const std::string& infoPath, const std::string& preferencesPath)
{
    // Warnings go to standard output and still end in success. The failure status is for the case
    // where no list of warnings could be made, and the reason goes to standard error.
    std::string reason;
    auto warnings = Foyer::Startup::unknownKeyWarnings(infoPath, preferencesPath, reason);
    if (!warnings) {
        std::fprintf(stderr, "foyer: %s\n", reason.c_str());
        return Foyer::Startup::startupFailureStatus;
    }
    for (const std::string& warning : *warnings)
        std::printf("%s\n", warning.c_str());
    return EXIT_SUCCESS;
}

// The options of the installed apps' commands; false for an argument that is none of them.
bool takeReceiptOption(std::string_view argument, int argc, char** argv, int& index, CommandLine& commandLine)
{
    if (takeValueOption("--uninstall", argc, argv, index, commandLine.uninstallIdentifier))
        return true;
    // Pairs a name with the flag it sets, so another plain switch needs one more pair here, and a
    // line in the usage.
    for (auto [name, flag] : { std::pair { "--force", &commandLine.isForced }, { "--dry-run", &commandLine.isDryRun },
             { "--list-installed", &commandLine.listsInstalled }, { "--json", &commandLine.isJSON } }) {
        // A flag that is already set does not match, so a repeated one falls through to the error.
        // The assignment's own value, true, is what is returned.
        if (argument == name && !*flag)
            return *flag = true;
    }
    return false;
}

// The options and the bundle argument, or the exit status when there is nothing to run.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitStatus)
{
    // --help, --version and --check-keys count only as the whole command line. With anything
    // beside them they reach the loop below, which knows none of them, and are reported as used
    // with arguments they do not take.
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
    if (argc == 4 && std::string_view(argv[1]) == "--check-keys") {
        exitStatus = checkKeys(argv[2], argv[3]);
        return std::nullopt;
    }
    CommandLine commandLine;
    // The steps try the argument in turn and the first that takes it goes on to the next one.
    // Helpers that take a separate value advance the index themselves.
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        // A second --unattended does not match here and falls to the error below, as a second
        // --quiet does.
        if (argument == "--unattended" && !commandLine.isUnattended) {
            commandLine.isUnattended = true;
            continue;
        }
        if (takeValueOption("--log", argc, argv, index, commandLine.logFile)
            || takeValueOption("--answers", argc, argv, index, commandLine.answersFile)
            || takeValueOption("--timeout", argc, argv, index, commandLine.timeout)
            || takeValueOption("--report", argc, argv, index, commandLine.reportFile)
            || takeValueOption("--record-answers", argc, argv, index, commandLine.recordAnswersFile))
            continue;
        if (takeReceiptOption(argument, argc, argv, index, commandLine))
            continue;
        if (argument == "--dev") {
            commandLine.isDevelopmentMode = true;
            continue;
        }
        if (argument == "--quiet" && !commandLine.isQuiet) {
            commandLine.isQuiet = true;
            continue;
        }
        // A lone "-" is one character long and so passes as a bundle name. Anything else with a
        // dash was refused by the steps above, and a second plain word finds the bundle already
        // set.
        if ((argument.starts_with("-") && argument.size() > 1) || argument.empty() || commandLine.bundleArgument) {
            reportWrongArgument(argument, commandLine);
            exitStatus = usageError;
            return std::nullopt;
        }
        commandLine.bundleArgument = std::string(argument);
    }
    // Answers and a time-out mean nothing to a person at the screen.
    if ((commandLine.answersFile || commandLine.timeout) && !commandLine.isUnattended) {
        std::fputs("foyer: --answers and --timeout are for --unattended runs\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    // What is recorded is a person's answers.
    if (commandLine.recordAnswersFile && commandLine.isUnattended) {
        std::fputs(
            "foyer: --record-answers records a person's answers; it cannot be given with --unattended\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    // Comes before the test of --quiet, so an uninstall given with both --log and --quiet hears
    // that it takes no run's options.
    if (auto problem = receiptOptionsProblem(commandLine)) {
        std::fprintf(stderr, "foyer: %s\n", problem->c_str());
        exitStatus = usageError;
        return std::nullopt;
    }
    // Quiet without a log file would lose every line.
    if (commandLine.isQuiet && !commandLine.logFile) {
        std::fputs("foyer: --quiet needs --log FILE, where the lines go instead\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    return commandLine;
}

// The bundle to run, or the exit status when there is none to run.
std::optional<std::string> bundlePath(const CommandLine& commandLine, const char* argument0, int& exitStatus)
{
    // Read once and used by both ways below: finding the bundle around the started program, and
    // completing a relative argument.
    auto directory = workingDirectory();
    if (!commandLine.bundleArgument) {
        std::optional<std::string> startedAs;
        // The path foyer was started as depends on argv[0], the working directory and PATH
        // together. argv[0] may be null when the starting program passed no arguments, so an empty
        // string takes its place.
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
    // Only a relative path needs the working directory. Those are refused here when it is unknown,
    // so the "/" below stands in for absolute arguments alone.
    if (!directory && !argument.starts_with("/")) {
        std::fputs("foyer: the working directory cannot be read; give the bundle as an absolute path\n", stderr);
        exitStatus = usageError;
        return std::nullopt;
    }
    return Foyer::Startup::absoluteBundlePath(argument, directory.value_or("/"));
}

// Ended by the static destructors of std::exit, after everything that used it.
std::unique_ptr<Foyer::PrivateDisplay> privateDisplay;

// Checks what can be checked before the application starts, so that a mistake in the time-out, the
// answers file or the recording's destination ends the command with a usage error instead of a run
// that is half done. The options are handed over whole, once all of them have passed.
bool configureRun(const CommandLine& commandLine, int& exitStatus)
{
    // Extraction jobs move the working directory: the report goes where it was asked for at the start.
    auto absolute = [](const std::optional<std::string>& path) -> std::optional<std::string> {
        std::error_code ignored;
        return path ? std::optional(std::filesystem::absolute(*path, ignored).string()) : std::nullopt;
    };
    Foyer::UnattendedRun::Options options;
    options.isUnattended = commandLine.isUnattended;
    options.reportFile = absolute(commandLine.reportFile);
    options.logFile = absolute(commandLine.logFile);
    if (commandLine.timeout) {
        auto timeout = Foyer::parseTimeout(*commandLine.timeout);
        if (!timeout) {
            std::fprintf(stderr, "foyer: --timeout takes seconds, or a number followed by s, m or h, not %s\n",
                commandLine.timeout->c_str());
            exitStatus = usageError;
            return false;
        }
        options.timeout = *timeout;
    }
    if (commandLine.answersFile) {
        std::string reason;
        // Read now, while the path as typed still refers to the directory foyer was started in;
        // the run is given the answers themselves, not the file's name.
        options.answers = Foyer::Answers::read(*commandLine.answersFile, reason);
        if (!options.answers) {
            std::fprintf(stderr, "foyer: the answers file %s: %s\n", commandLine.answersFile->c_str(), reason.c_str());
            exitStatus = usageError;
            return false;
        }
    }
    if (commandLine.recordAnswersFile) {
        // Found before anyone answers anything, not when the run ends.
        options.recordAnswersFile = absolute(commandLine.recordAnswersFile);
        if (auto problem = Foyer::AnswersRecorder::destinationProblem(*options.recordAnswersFile)) {
            std::fprintf(stderr, "foyer: cannot record the answers into %s: %s\n",
                commandLine.recordAnswersFile->c_str(), problem->c_str());
            exitStatus = usageError;
            return false;
        }
    }
    auto& run = Foyer::AppDelegate::shared().run();
    // Before the private display is tried, so that a display that fails to start ends a run that
    // already has its options. They are moved from here and not used again.
    run.configure(std::move(options));

    // A variable that is set but empty counts as unset, so "DISPLAY=" still leads to a private
    // display.
    auto isSet = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // One of the two variables is enough to use the screen that is there. An attended run gets no
    // private display, since nobody could see it.
    if (commandLine.isUnattended && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        std::string reason;
        privateDisplay = Foyer::PrivateDisplay::start(reason);
        if (!privateDisplay) {
            Foyer::systemLog("Cannot start a display for the unattended run: " + reason);
            // The failure is told twice over: the run gets the reason and the status, and main
            // gets the same status through the reference, to return it.
            run.setExitReason(reason);
            run.finish(Foyer::Startup::startupFailureStatus);
            exitStatus = Foyer::Startup::startupFailureStatus;
            return false;
        }
        Foyer::systemLog("Unattended: running on the private display " + privateDisplay->name());
    }
    return true;
}

// Without TZ, glibc's mktime reads /etc/localtime's status again on every call, under a lock of
// the whole process. The archive library calls it for every entry each of an extraction's threads
// reads, so they would take turns at that lock; named, the zone is read once. It is the zone the
// system gives, by the name the web engine reads from the same link.
void nameTheSystemTimeZone()
{
    // A zone the caller chose stays, even an empty one, since getenv returns null only for a
    // variable that is not set.
    if (std::getenv("TZ"))
        return;
    // When /etc/localtime is missing or is a plain file instead of a link, there is no name to
    // read, and TZ stays unset.
    std::error_code error;
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (error)
        return;
    // A name is looked up in the C library's own zone directory: it must name the same file there.
    auto name = Foyer::Startup::timeZoneName(target.string());
    // glibc treats a TZ it cannot find as UTC, so an unchecked name could shift the times of an
    // install. For "Europe/Paris" the file /usr/share/zoneinfo/Europe/Paris has to exist before
    // the name is used.
    if (name && std::filesystem::is_regular_file("/usr/share/zoneinfo/" + *name, error))
        setenv("TZ", name->c_str(), 0);
}

}

int main(int argc, char** argv)
{
    // First of all, because setenv changes the environment of the whole process and must not run
    // while other threads read it.
    nameTheSystemTimeZone();
    int exitStatus = EXIT_SUCCESS;
    auto commandLine = parseCommandLine(argc, argv, exitStatus);
    if (!commandLine)
        return exitStatus;
    // Listing and uninstalling end here: they need no bundle, open no log file and configure no
    // run. receiptOptionsProblem has already refused the two together.
    if (commandLine->listsInstalled)
        return Foyer::Uninstaller::listInstalled(commandLine->isJSON);
    if (commandLine->uninstallIdentifier) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // An empty variable does not count as a display. This is only a first test:
        // uninstallCommand still tries to open the display before it asks anything.
        bool hasDisplay = (display && *display) || (wayland && *wayland);
        return Foyer::Uninstaller::uninstallCommand(*commandLine->uninstallIdentifier,
            { .force = commandLine->isForced, .dryRun = commandLine->isDryRun },
            hasDisplay && !commandLine->isUnattended);
    }
    // Made absolute before anything is set up, since extraction jobs later move the working
    // directory.
    auto path = bundlePath(*commandLine, argv[0], exitStatus);
    if (!path)
        return exitStatus;
    if (commandLine->logFile) {
        std::string error;
        // Opened before configureRun, so that a private display that cannot start is already told
        // in the file. Without --log this block is passed over and the logging keeps its defaults.
        if (!Foyer::setLogFile(*commandLine->logFile, &error)) {
            std::fprintf(
                stderr, "foyer: cannot write the log file %s: %s\n", commandLine->logFile->c_str(), error.c_str());
            return usageError;
        }
        Foyer::setLogsToStandardError(!commandLine->isQuiet);
    }
    // Before the private display starts: a signal meanwhile ends the run in order, display and all.
    Foyer::Application::shared().catchQuitSignals();
    // False covers both a wrong option and a display that did not start; the status tells them
    // apart.
    if (!configureRun(*commandLine, exitStatus))
        return exitStatus;
    Foyer::Bundle::setMainBundlePath(*path);
    if (commandLine->isDevelopmentMode)
        Foyer::AppDelegate::shared().setDevelopmentMode(true);
    // A renderer that cannot start on this machine's GPU: the shell starts again without it.
    Foyer::RendererFallback::setRestart([] { return !Foyer::Application::shared().isTerminating(); },
        [](const char* name, const char* value) { Foyer::Application::shared().restart(name, value); });
    // Hands over to the same shared delegate whose run configureRun has set up, so the options and
    // the development mode are in place before the application starts.
    Foyer::Application::shared().run(Foyer::AppDelegate::shared());
}
