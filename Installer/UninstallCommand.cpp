#include "Installer/UninstallCommand.h"

#include <filesystem>
#include <system_error>

namespace Foyer {

std::vector<std::string> uninstallCommandLine(const std::string& identifier)
{
    // The running shell, resolved: the entry must still work when the shell was started through
    // a link or a relative path.
    std::error_code error;
    auto shell = std::filesystem::read_symlink("/proc/self/exe", error);
    return { error ? std::string("foyer") : shell.string(), "--uninstall", identifier };
}

}
