/*
 * Finds the support directory from the location of the running executable, trying the build layout
 * first and the installed one second, with symlinks resolved.
 */
#include "platform/foundation/SupportFiles.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace Foyer {

namespace {

    std::string realPath(const std::string& path)
    {
        // With a null buffer realpath allocates the result, so it must be freed; a failure, such
        // as a missing path, becomes an empty string.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    }

}

std::string executablePath() { return realPath("/proc/self/exe"); }

std::string supportDirectory()
{
    std::filesystem::path directory = std::filesystem::path(executablePath()).parent_path();
    // A build tree keeps the support files beside the executable, an installed prefix under
    // <prefix>/lib/foyer beside <prefix>/bin.
    std::string besideExecutable = realPath(directory / "lib/foyer");
    if (!besideExecutable.empty() && std::filesystem::is_directory(besideExecutable))
        return besideExecutable;
    std::string inPrefix = realPath(directory / "../lib/foyer");
    if (!inPrefix.empty())
        return inPrefix;
    // Neither place exists: name the installed one anyway, unresolved.
    return (directory.parent_path() / "lib/foyer").string();
}

}
