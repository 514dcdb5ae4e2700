/*
 * Checks the way from a language code to a translated text: which catalogue names a code gives,
 * which languages the user asks for, which of them a directory has, and how a catalogue's bytes
 * are read. The first tests call plain functions on strings; the later ones write real catalogues
 * into a scratch directory and read them back. Translation::choose has to succeed before
 * chosenText gives a text.
 */
#include "platform/foundation/MessageCatalogue.h"
#include "platform/foundation/Translation.h"

#include "tests/unit/Catalogues.h"
#include "tests/unit/ScratchDirectory.h"
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace Foyer;

namespace {

using Scratch = FoyerTests::ScratchDirectory;
using FoyerTests::writeCatalogue;
using Names = std::vector<std::string>;

}

// The names stand in the order to try them. Case and separator are put right, so "pt-br" gives
// pt_BR and then pt, while a script is dropped: "zh-Hant-TW" gives zh_TW and zh. From
// "sr_RS.UTF-8@latin" the encoding goes but the modifier stays, and both names with the modifier
// come before the two without it.
TEST(Translation, CodesMapToTheCatalogueNamesToTry)
{
    struct Case {
        const char* code;
        std::optional<Names> names;
    } cases[] = {
        { "de", Names { "de" } },
        { "DE", Names { "de" } },
        { "de-AT", Names { "de_AT", "de" } },
        { "de_at", Names { "de_AT", "de" } },
        { "pt_BR", Names { "pt_BR", "pt" } },
        { "pt-br", Names { "pt_BR", "pt" } },
        { "es-419", Names { "es_419", "es" } },
        { "zh-Hant-TW", Names { "zh_TW", "zh" } },
        { "ast", Names { "ast" } },
        { "en", Names { "en" } },
        // Locale names, as the environment gives them.
        { "de_DE.UTF-8", Names { "de_DE", "de" } },
        { "sr@latin", Names { "sr@latin", "sr" } },
        { "sr_RS.UTF-8@latin", Names { "sr_RS@latin", "sr@latin", "sr_RS", "sr" } },
        // No language, or not a code: never part of a path.
        { "C", std::nullopt },
        { "POSIX", std::nullopt },
        { "", std::nullopt },
        { "d", std::nullopt },
        { "deutsch", std::nullopt },
        { "de-", std::nullopt },
        { "-de", std::nullopt },
        { "de--AT", std::nullopt },
        { "de-ABCDEFGHI", std::nullopt },
        { "de AT", std::nullopt },
        { " de", std::nullopt },
        { "../de", std::nullopt },
        { "de/AT", std::nullopt },
        { "de-AT/../../x", std::nullopt },
        { "de@", std::nullopt },
        { "de.", std::nullopt },
        { "d\xc3\xa9", std::nullopt },
        { "de\n", std::nullopt },
    };
    for (const auto& test : cases)
        EXPECT_EQ(catalogueNames(test.code), test.names) << test.code;
}

// The result is a list in order of preference. "fr::de:" yields fr and de, as empty parts between
// colons are skipped, and C.UTF-8 does not count as the C locale. A language taken from the locale
// comes back whole, encoding included, which is a form catalogueNames takes.
TEST(Translation, TheUsersLanguagesAreThoseTheCLibraryTakes)
{
    struct Case {
        const char* languageVariable;
        const char* messagesLocale;
        Names languages;
    } cases[] = {
        // LANGUAGE is not heeded in the C locale.
        { "fr:de", "C", {} },
        { "fr", "POSIX", {} },
        { nullptr, nullptr, {} },
        { "fr:de", "C.UTF-8", { "fr", "de" } },
        { "fr::de:", "de_DE.UTF-8", { "fr", "de" } },
        { "", "de_DE.UTF-8", { "de_DE.UTF-8" } },
        { nullptr, "pt_BR.UTF-8", { "pt_BR.UTF-8" } },
    };
    for (const auto& test : cases)
        EXPECT_EQ(messageLanguages(test.languageVariable, test.messagesLocale), test.languages)
            << (test.languageVariable ? test.languageVariable : "(unset)") << " in "
            << (test.messagesLocale ? test.messagesLocale : "(none)");
}

// Each directory answers for itself, with no fall-through to the next. Under "de" the bundle has
// no "Cancel", so its answer is the English key and not the shell's "Abbrechen". One catalogue in
// one directory is enough for a language to be had: "fr_CA.UTF-8" is had through the shell's fr
// alone.
TEST(Translation, ALanguageIsHadWhereACatalogueIsOrWhenItIsEnglish)
{
    Scratch scratch;
    std::string shell = scratch / "shell", bundle = scratch / "bundle";
    writeCatalogue(shell, "de", { { "Quit?", "Beenden?" }, { "Cancel", "Abbrechen" } });
    writeCatalogue(shell, "fr", { { "Quit?", "Quitter ?" } });
    writeCatalogue(bundle, "pt_BR", { { "Quit?", "Sair?" } });
    writeCatalogue(bundle, "de", { { "Quit?", "Aufhören?" } });
    const std::vector<std::string> directories { bundle, shell };

    struct Case {
        const char* code;
        bool isHad;
        // "Quit?" and "Cancel" from the bundle's folder, then from the shell's.
        std::vector<const char*> texts;
    } cases[] = {
        { "de", true, { "Aufhören?", "Cancel", "Beenden?", "Abbrechen" } },
        { "de-AT", true, { "Aufhören?", "Cancel", "Beenden?", "Abbrechen" } },
        { "fr_CA.UTF-8", true, { "Quit?", "Cancel", "Quitter ?", "Cancel" } },
        { "pt-BR", true, { "Sair?", "Cancel", "Quit?", "Cancel" } },
        // Portuguese as Brazil speaks it is not all Portuguese.
        { "pt", false, {} },
        { "en", true, { "Quit?", "Cancel", "Quit?", "Cancel" } },
        { "en-GB", true, { "Quit?", "Cancel", "Quit?", "Cancel" } },
        { "xx", false, {} },
        { "../shell/de", false, {} },
    };
    for (const auto& test : cases) {
        Translation translation;
        EXPECT_EQ(translation.choose(test.code, directories, "foyer"), test.isHad) << test.code;
        if (!test.isHad) {
            EXPECT_EQ(translation.chosenLanguage(), std::nullopt) << test.code;
            EXPECT_EQ(translation.chosenText(shell, "foyer", "Quit?"), std::nullopt) << test.code;
            continue;
        }
        // The code is kept as it was asked for: "de-AT" stays "de-AT" though its texts come from
        // de.
        EXPECT_EQ(translation.chosenLanguage(), test.code);
        std::vector<std::string> texts;
        for (const auto& directory : directories) {
            // "(system)" marks no value, which must not occur once a language is chosen; a missing
            // text gives its key.
            for (const char* key : { "Quit?", "Cancel" })
                texts.push_back(translation.chosenText(directory, "foyer", key).value_or("(system)"));
        }
        EXPECT_EQ(texts, std::vector<std::string>(test.texts.begin(), test.texts.end())) << test.code;
    }

    // A refused code leaves the language chosen before.
    Translation translation;
    ASSERT_TRUE(translation.choose("fr", directories, "foyer"));
    EXPECT_FALSE(translation.choose("xx", directories, "foyer"));
    EXPECT_EQ(translation.chosenLanguage(), "fr");
    EXPECT_EQ(translation.chosenText(shell, "foyer", "Quit?"), "Quitter ?");

    // languageHad takes the first language that is had and names it by the catalogue found, with a
    // hyphen: "de_DE.UTF-8" becomes de, "pt_BR" becomes pt-BR. "ja", without a catalogue, and
    // "../de", which is no code, are passed over, but "C" ends the search with English even though
    // de follows.
    struct Mapped {
        Names languages;
        const char* language;
    } mappings[] = {
        { { "de_DE.UTF-8" }, "de" },
        { { "ja", "pt_BR" }, "pt-BR" },
        { { "ja" }, "en" },
        { { "../de", "fr" }, "fr" },
        { { "C", "de" }, "en" },
        { {}, "en" },
    };
    for (const auto& mapping : mappings)
        EXPECT_EQ(Translation::languageHad(mapping.languages, directories, "foyer"), mapping.language)
            << testing::PrintToString(mapping.languages);
}

TEST(MessageCatalogue, ReadsWhatMsgfmtWritesInEitherByteOrder)
{
    Scratch scratch;
    std::vector<std::pair<std::string, std::string>> translations { { "Quit?", "Beenden?" },
        { "Are you sure you want to quit?", "Möchten Sie wirklich beenden?" }, { "_OK", "_OK" },
        { "Zebra", "Zebra (de)" }, { "Apple", "Apfel" } };
    // Whatever the machine's own byte order is, one of these two is foreign to it.
    for (const char* order : { "little", "big" }) {
        std::string directory = scratch / order;
        writeCatalogue(directory, "de", translations, std::string("--endianness=") + order);
        auto catalogue = MessageCatalogue::read(directory + "/de/LC_MESSAGES/foyer.mo");
        ASSERT_TRUE(catalogue) << order;
        for (const auto& [english, german] : translations)
            EXPECT_EQ(catalogue->find(english), german) << order << ": " << english;
        EXPECT_EQ(catalogue->find("Cancel"), std::nullopt) << order;
        // "Quit" is only the start of a key, so a match has to cover the whole string.
        EXPECT_EQ(catalogue->find("Quit"), std::nullopt) << order;
    }
    EXPECT_EQ(MessageCatalogue::read(scratch / "missing.mo"), nullptr);
}

TEST(MessageCatalogue, RefusesWhatIsNoCatalogue)
{
    Scratch scratch;
    writeCatalogue(scratch.path(), "de", { { "Quit?", "Beenden?" } });
    std::string good = FoyerTests::readFile(scratch / "de/LC_MESSAGES/foyer.mo");
    // The unchanged bytes must be accepted first, or the refusals below would prove nothing about
    // the changes.
    ASSERT_NE(MessageCatalogue::fromBytes(good), nullptr);
    auto with = [&](size_t offset, std::string bytes) {
        std::string changed = good;
        changed.replace(offset, bytes.size(), bytes);
        return changed;
    };
    // The offsets are those of the gettext header: magic number at 0, revision at 4, string count
    // at 8, table of originals at 12. The revision needs an explicit length because its first byte
    // is zero; in little-endian order it is 0x00020000, major revision 2 in the upper half.
    // Cutting four bytes off the end leaves the header alone but takes away the end of the string
    // data.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        { "nothing", "" },
        { "the magic number alone", good.substr(0, 4) },
        { "another magic number", with(0, "\x01\x02\x03\x04") },
        { "a later major revision", with(4, std::string("\0\0\2\0", 4)) },
        { "more strings than bytes", with(8, "\xff\xff\xff\x0f") },
        { "a table past the end", with(12, "\xff\xff\xff\x00") },
        { "the strings cut short", good.substr(0, good.size() - 4) },
    };
    for (const auto& test : cases)
        EXPECT_EQ(MessageCatalogue::fromBytes(test.bytes), nullptr) << test.what;
}
