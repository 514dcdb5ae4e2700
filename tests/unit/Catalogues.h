#pragma once

// Catalogues of the shell's texts as translators make them: compiled by msgfmt.

#include "tests/unit/ScratchDirectory.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace FoyerTests {

// Compiles a catalogue of `translations` into <localeDirectory>/<language>/LC_MESSAGES/foyer.mo,
// with msgfmt's `options` ("--endianness=big").
inline void writeCatalogue(const std::string& localeDirectory, const std::string& language,
    const std::vector<std::pair<std::string, std::string>>& translations, const std::string& options = "")
{
    std::string source = localeDirectory + "/" + language + ".po";
    std::string catalogue = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (const auto& [english, translated] : translations)
        catalogue += "msgid \"" + english + "\"\nmsgstr \"" + translated + "\"\n\n";
    writeFile(source, catalogue);
    std::string directory = localeDirectory + "/" + language + "/LC_MESSAGES";
    std::filesystem::create_directories(directory);
    std::string command = "msgfmt " + options + " -o '" + directory + "/foyer.mo' '" + source + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}
