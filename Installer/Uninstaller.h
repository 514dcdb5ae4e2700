#pragma once

#include "Installer/Receipt.h"
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// Removes what a receipt lists, leaving what is the user's: a file changed since it was
// installed (unless forced), one that replaced something that was there before, a folder that
// still holds anything.
class Uninstaller {
public:
    // What is at an item's path now.
    struct State {
        enum class Presence { Absent, File, Directory, Link, Other };
        Presence presence { Presence::Absent };
        // Files whose item has a digest: the content's, when it could be read.
        std::optional<uint64_t> size {};
        std::optional<std::string> sha256 {};
        // Links.
        std::optional<std::string> target {};
        // Directories: nothing in it but what this uninstall removes.
        bool isEmpty { false };
    };
    enum class Action { Remove, AlreadyGone, KeepChanged, KeepReplaced, KeepNotEmpty };
    static Action decide(const ReceiptItem&, const State&, bool force);
    // The order items go in: files and links newest first, then folders deepest first.
    static std::vector<size_t> removalOrder(const std::vector<ReceiptItem>&);

    struct Options {
        bool force { false };
        bool dryRun { false };
        // A folder that still holds anything stays listed, and is not counted as kept: an upgrade's
        // folders hold the new version's files.
        bool foldersStay { false };
    };
    struct Outcome {
        std::vector<std::string> removed;
        // Each with its line.
        std::vector<std::pair<std::string, std::string>> kept;
        // What a later uninstall may still remove: kept because changed, not empty, or failed.
        std::vector<ReceiptItem> remaining;
        bool isEverythingGone() const { return kept.empty(); }
    };
    // Each line it has to tell (removed, kept and why) goes to `say`.
    static Outcome remove(const std::vector<ReceiptItem>&, Options, const std::function<void(const std::string&)>& say);

    // `foyer --uninstall IDENTIFIER`: 0 when everything listed is gone, 1 when something was kept
    // or could not be removed, 2 for an unknown identifier. `interactive`: a display and a
    // person, who confirms first and is told the outcome in alerts.
    static int uninstallCommand(const std::string& identifier, Options, bool interactive);
    // The receipt's items removed with the receipt, no alerts: true when everything went.
    static bool uninstallQuietly(const std::string& identifier);
    // `foyer --list-installed [--json]`.
    static int listInstalled(bool json);
};

}
