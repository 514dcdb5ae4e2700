#pragma once

#include "Installer/Receipt.h"
#include <optional>
#include <string>
#include <vector>

namespace Foyer::ReceiptStore {

// Where Foyer keeps what outlives a run: $XDG_DATA_HOME/foyer, else ~/.local/share/foyer, or
// /var/lib/foyer for root.
std::string dataDirectory();
std::string receiptsDirectory();

// Bundle identifiers as reverse domain names: letters, digits, '.', '-' and '_', never '.' or
// '..'. Anything else would make the receipt's path depend on what the command line or a
// bundle spells.
bool isValidIdentifier(const std::string&);
std::string receiptPath(const std::string& identifier);

std::optional<Receipt> read(const std::string& identifier, std::string* reason = nullptr);
// Atomically and durably: a crash leaves the old receipt or the whole new one.
bool write(const Receipt&, std::string* reason = nullptr);
bool remove(const std::string& identifier, std::string* reason = nullptr);
// Every receipt that can be read, by identifier.
std::vector<Receipt> all();

// The shell an uninstall runs when the installer's own folder is long gone (a .run's unpack
// folder): a copy of the running shell with its support files, one per Foyer version, made once.
std::string keptShellPath();
bool keepShell(std::string* reason = nullptr);
// The kept shell's command line that removes the app.
std::vector<std::string> uninstallCommandLine(const std::string& identifier);

}
