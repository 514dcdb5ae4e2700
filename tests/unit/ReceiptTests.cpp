/*
 * Exercises the record an install keeps of what it made, from its JSON text to the uninstall that
 * consumes it. Receipts built in memory go through toJSON and fromJSON, item lists go through the
 * decision, ordering and removal steps of Uninstaller, and ReceiptStore then keeps receipts as
 * files under the data directory. The decision and ordering tests need no files, while the removal
 * and store tests work on real ones inside a ScratchDirectory. The store test also changes
 * XDG_DATA_HOME for the whole process, so DataHome must restore it before other code relies on it.
 */
#include "Installer/Receipt.h"
#include "Installer/ReceiptJSON.h"
#include "Installer/ReceiptStore.h"
#include "Installer/Uninstaller.h"

#include "platform/foundation/GLibPointers.h"
#include "tests/unit/ScratchDirectory.h"
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace Foyer;

namespace {

using Presence = Uninstaller::State::Presence;
using Action = Uninstaller::Action;

TEST(ReceiptJSON, EveryFieldAndAnyPathSurviveTheRoundTrip)
{
    Receipt receipt;
    receipt.identifier = "org.example.app";
    // A quote, a backslash and a non-ASCII letter in one string: the first two must be escaped in
    // JSON, the third must come back as the same bytes.
    receipt.name = "App \"quoted\" \\ é";
    receipt.version = "1.2.3";
    receipt.started = "2027-01-05T01:00:00Z";
    receipt.updated = "2027-01-05T01:00:01Z";
    receipt.finished = "2027-01-05T01:00:02Z";
    receipt.exitStatus = 3;
    receipt.complete = true;
    // Bytes that are no UTF-8, control characters, a character beyond the first plane.
    std::vector<std::string> paths { "/plain", std::string("/bad\xff\xfe name"), "/line\nbreak\ttab\x01",
        "/emoji \xf0\x9f\x99\x82", std::string("/half \xe2\x82") };
    // The last path ends in the first two bytes of a three-byte sequence, so a decoder that waits
    // for the third byte would run past the end or drop them.
    for (auto& path : paths)
        receipt.items.push_back({ .path = path, .kind = ItemKind::File, .size = 12, .sha256 = std::string(64, 'a') });
    // A link's target is as free in its bytes as a path, hence the 0xff here too.
    receipt.items.push_back({ .path = "/a/link", .kind = ItemKind::Link, .replaced = true, .target = "../x\xff" });
    // Between them, this item and the link above set each of the three flags once, so a flag lost
    // or swapped in the JSON shows up in the comparison below.
    receipt.items.push_back({ .path = "/a", .kind = ItemKind::Directory, .pending = true, .earlier = true });
    receipt.items.push_back({ .path = "/menu.desktop", .kind = ItemKind::DesktopEntry });
    receipt.items.push_back({ .path = "/icon.png", .kind = ItemKind::Icon });

    std::string json = receipt.toJSON();
    // Valid UTF-8 throughout, as any JSON reader expects.
    EXPECT_TRUE(g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr));
    std::string reason;
    auto read = Receipt::fromJSON(json, &reason);
    ASSERT_TRUE(read) << reason;
    // Writing the result again must give the same text, which also covers what is not compared one
    // by one below, such as the version and the start time.
    EXPECT_EQ(read->toJSON(), json);
    // Stops the test on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(read->items.size(), receipt.items.size());
    for (size_t index = 0; index < receipt.items.size(); ++index) {
        auto& expected = receipt.items[index];
        auto& actual = read->items[index];
        EXPECT_EQ(actual.path, expected.path);
        EXPECT_EQ(actual.kind, expected.kind);
        EXPECT_EQ(actual.replaced, expected.replaced);
        EXPECT_EQ(actual.pending, expected.pending);
        EXPECT_EQ(actual.earlier, expected.earlier);
        EXPECT_EQ(actual.size, expected.size);
        EXPECT_EQ(actual.sha256, expected.sha256);
        EXPECT_EQ(actual.target, expected.target);
    }
    EXPECT_EQ(read->name, receipt.name);
    EXPECT_EQ(read->finished, receipt.finished);
    EXPECT_EQ(read->exitStatus, 3);
    EXPECT_TRUE(read->complete);
}

TEST(ReceiptJSON, WhatIsNoReceiptIsRefused)
{
    // Each text fails for its own reason: no input, a list at the top, no items, a path that is
    // not absolute, an unknown kind, a NUL inside a path, text after the end, broken syntax, and a
    // high surrogate without its partner. The NUL matters because system calls would end the path
    // there and act on "/a" instead.
    const char* cases[] = {
        "",
        "[]",
        "{\"identifier\": \"x\"}",
        "{\"identifier\": \"x\", \"items\": [{\"path\": \"relative\", \"kind\": \"file\"}]}",
        "{\"identifier\": \"x\", \"items\": [{\"path\": \"/a\", \"kind\": \"socket\"}]}",
        "{\"identifier\": \"x\", \"items\": [{\"path\": \"/a\\u0000b\", \"kind\": \"file\"}]}",
        "{\"identifier\": \"x\", \"items\": []} trailing",
        "{\"identifier\": \"x\", \"items\": [}",
        "{\"identifier\": \"\\ud800\", \"items\": []}",
    };
    for (auto* text : cases)
        EXPECT_FALSE(Receipt::fromJSON(text)) << text;
    // Unknown keys are skipped whatever they hold, so a receipt with additional fields still
    // reads. An empty item list is valid, a missing one is not.
    EXPECT_TRUE(Receipt::fromJSON("{\"identifier\": \"x\", \"items\": [], \"unknown\": [1, {\"a\": null}]}"));
    // What other writers escape reads as the same bytes.
    auto escaped = Receipt::fromJSON(
        "{\"identifier\": \"x\", \"items\": [{\"path\": \"/\\ud83d\\ude42\\u00e9\\/\\udcff\", \"kind\": \"file\"}]}");
    ASSERT_TRUE(escaped);
    // The pair d83d and de42 joins to U+1F642, which is f0 9f 99 82 in UTF-8, and 00e9 becomes c3
    // a9. A lone low surrogate stands for a raw byte: dcff less dc00 is ff. That is how a path
    // that is not UTF-8 fits into valid JSON, and why only the lone high surrogate above is
    // refused.
    EXPECT_EQ(escaped->items[0].path, "/\xf0\x9f\x99\x82\xc3\xa9/\xff");
    // The brackets balance, so it is the depth alone that gets this refused: the parser must stop
    // at some nesting limit below 100.
    std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_FALSE(ReceiptJSON::parse(deep));
}

TEST(ReceiptVersions, CompareAsDottedNumbersWithTextParts)
{
    struct Case {
        const char* first;
        const char* second;
        int expected;
    };
    // Parts compare as numbers, so 9 comes before 10 and "01" equals "1". Missing parts count as
    // zero, which makes "1.0" equal "1.0.0" and the empty version equal "0". Text after a number
    // ranks below the bare number, so 1.9beta < 1.9rc1 < 1.9, and a hyphen separates parts as a
    // dot does: in "1.0-2" against "1.0-10", 2 is less than 10.
    const Case cases[] = {
        { "1.0", "1.0", 0 },
        { "1.0", "1.0.0", 0 },
        { "1.01", "1.1", 0 },
        { "1.9", "1.10", -1 },
        { "2.0", "1.99.99", 1 },
        { "1.9rc1", "1.9", -1 },
        { "1.9beta", "1.9rc1", -1 },
        { "1.9", "1.9.1", -1 },
        { "", "0", 0 },
        { "", "1", -1 },
        { "10.0", "9.0", 1 },
        { "1.0-2", "1.0-10", -1 },
    };
    for (auto& each : cases) {
        EXPECT_EQ(compareVersions(each.first, each.second), each.expected) << each.first << " vs " << each.second;
        // Swapping the arguments must flip the sign. The results are compared exactly, so callers
        // get -1, 0 or 1 and not just any negative or positive number.
        EXPECT_EQ(compareVersions(each.second, each.first), -each.expected) << each.second << " vs " << each.first;
    }
}

TEST(Uninstall, WhatGoesAndWhatStays)
{
    // The digests need not belong to real contents: decide is handed the state found on disk and
    // only compares it with the item.
    const std::string digest(64, 'a');
    const std::string other(64, 'b');
    ReceiptItem file { .path = "/f", .kind = ItemKind::File, .size = 4, .sha256 = digest };
    // An item still pending carries no size or digest, so there is nothing to hold the file on
    // disk against.
    ReceiptItem pending { .path = "/p", .kind = ItemKind::File, .pending = true };
    ReceiptItem replaced { .path = "/r", .kind = ItemKind::File, .replaced = true, .size = 4, .sha256 = digest };
    ReceiptItem link { .path = "/l", .kind = ItemKind::Link, .target = "t" };
    ReceiptItem folder { .path = "/d", .kind = ItemKind::Directory };
    ReceiptItem entry { .path = "/e.desktop", .kind = ItemKind::DesktopEntry, .size = 4, .sha256 = digest };
    // A default State means that nothing exists at the path.
    Uninstaller::State absent;
    Uninstaller::State same { .presence = Presence::File, .size = 4, .sha256 = digest };
    Uninstaller::State edited { .presence = Presence::File, .size = 4, .sha256 = other };
    // Size 9 against the recorded 4 is a change by itself; no digest is given, and none may be
    // needed for the verdict.
    Uninstaller::State resized { .presence = Presence::File, .size = 9 };
    Uninstaller::State aFolder { .presence = Presence::Directory, .isEmpty = false };
    Uninstaller::State emptyFolder { .presence = Presence::Directory, .isEmpty = true };
    Uninstaller::State sameLink { .presence = Presence::Link, .target = "t" };
    Uninstaller::State otherLink { .presence = Presence::Link, .target = "u" };
    // Holds references, so the items and states above have to outlive the table.
    struct Case {
        const ReceiptItem& item;
        const Uninstaller::State& state;
        Action action;
        Action forced;
    };
    // Force turns KeepChanged into Remove only for files, desktop entries and links, and only
    // where a file or link is found. A folder in a file's place, or a file in a folder's place,
    // stays even then, as do items that replaced something and folders that are not empty. A
    // pending file goes without force although its contents match nothing, since the install never
    // finished writing it.
    const Case cases[] = {
        { file, absent, Action::AlreadyGone, Action::AlreadyGone },
        { file, same, Action::Remove, Action::Remove },
        { file, edited, Action::KeepChanged, Action::Remove },
        { file, resized, Action::KeepChanged, Action::Remove },
        { file, aFolder, Action::KeepChanged, Action::KeepChanged },
        { file, sameLink, Action::KeepChanged, Action::Remove },
        { pending, edited, Action::Remove, Action::Remove },
        { pending, absent, Action::AlreadyGone, Action::AlreadyGone },
        { replaced, same, Action::KeepReplaced, Action::KeepReplaced },
        { link, sameLink, Action::Remove, Action::Remove },
        { link, otherLink, Action::KeepChanged, Action::Remove },
        { link, same, Action::KeepChanged, Action::Remove },
        { folder, emptyFolder, Action::Remove, Action::Remove },
        { folder, aFolder, Action::KeepNotEmpty, Action::KeepNotEmpty },
        { folder, same, Action::KeepChanged, Action::KeepChanged },
        { entry, same, Action::Remove, Action::Remove },
        { entry, edited, Action::KeepChanged, Action::Remove },
    };
    for (auto& each : cases) {
        EXPECT_EQ(Uninstaller::decide(each.item, each.state, false), each.action) << each.item.path;
        EXPECT_EQ(Uninstaller::decide(each.item, each.state, true), each.forced) << each.item.path << " forced";
    }
}

TEST(Uninstall, FilesAndLinksNewestFirstThenFoldersDeepestFirst)
{
    // Listed in the order an install made them. Reversing the files and links gives two, link,
    // one. The folders then go by depth, d before b, and on equal depth the later one first, so
    // "/c" precedes "/a". Files must go first, because a folder can be removed only once it is
    // empty.
    std::vector<ReceiptItem> items {
        { .path = "/a", .kind = ItemKind::Directory },
        { .path = "/a/b", .kind = ItemKind::Directory },
        { .path = "/a/b/one", .kind = ItemKind::File },
        { .path = "/a/link", .kind = ItemKind::Link },
        { .path = "/c", .kind = ItemKind::Directory },
        { .path = "/a/b/c/d", .kind = ItemKind::Directory },
        { .path = "/a/two", .kind = ItemKind::File },
    };
    std::vector<std::string> order;
    // The result holds indexes into the list, not copies of the items.
    for (size_t index : Uninstaller::removalOrder(items))
        order.push_back(items[index].path);
    EXPECT_EQ(order, (std::vector<std::string> { "/a/two", "/a/link", "/a/b/one", "/a/b/c/d", "/a/b", "/c", "/a" }));
}

TEST(Uninstall, RemovesWhatIsUnchangedAndListsWhatALaterOneMayStillTake)
{
    FoyerTests::ScratchDirectory scratch;
    auto write = [](const std::string& path, const std::string& text) { FoyerTests::writeFile(path, text); };
    std::filesystem::create_directories(scratch / "app/sub");
    write(scratch / "app/sub/kept", "edited");
    write(scratch / "app/gone", "same");
    write(scratch / "users", "mine");
    // The target is stored as the relative text "gone", and the item below has to record that same
    // text, not the path it resolves to.
    std::filesystem::create_symlink("gone", scratch / "app/link");
    GCharPtr sameDigest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, "same", -1));
    // The file "kept" holds the 6 bytes "edited" while its item records the 8 bytes and the digest
    // of "original", so it counts as changed by the user.
    GCharPtr originalDigest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, "original", -1));
    std::vector<ReceiptItem> items {
        { .path = scratch / "app", .kind = ItemKind::Directory },
        { .path = scratch / "app/sub", .kind = ItemKind::Directory },
        { .path = scratch / "app/sub/kept", .kind = ItemKind::File, .size = 8, .sha256 = originalDigest.get() },
        { .path = scratch / "app/gone", .kind = ItemKind::File, .size = 4, .sha256 = sameDigest.get() },
        { .path = scratch / "app/link", .kind = ItemKind::Link, .target = "gone" },
        { .path = scratch / "app/never-made", .kind = ItemKind::File, .pending = true },
        { .path = scratch / "users", .kind = ItemKind::File, .replaced = true },
    };
    std::vector<std::string> lines;
    auto say = [&](const std::string& line) { lines.push_back(line); };

    // A dry run reports what would be removed but leaves the disk alone, so the real run below
    // starts from the same files.
    auto dry = Uninstaller::remove(items, { .dryRun = true }, say);
    EXPECT_TRUE(std::filesystem::exists(scratch / "app/gone"));
    EXPECT_EQ(dry.removed, (std::vector<std::string> { scratch / "app/link", scratch / "app/gone" }));

    // Drops whatever the dry run said, so that only the real run's lines are compared.
    lines.clear();
    auto outcome = Uninstaller::remove(items, {}, say);
    // The lines follow the removal order: "users" is the newest item and comes first, the folders
    // come last. The pending file was never made and gets no line. One edited file is enough to
    // keep both folders above it.
    EXPECT_EQ(lines,
        (std::vector<std::string> { "Kept " + (scratch / "users") + ": it replaced what was there before the install",
            "Removed " + (scratch / "app/link"), "Removed " + (scratch / "app/gone"),
            "Kept " + (scratch / "app/sub/kept") + ": changed since it was installed",
            "Kept " + (scratch / "app/sub") + ": the folder holds files the install did not make",
            "Kept " + (scratch / "app") + ": the folder holds files the install did not make" }));
    std::vector<std::string> remaining;
    for (auto& item : outcome.remaining)
        remaining.push_back(item.path);
    // What remains is in receipt order again, not removal order. The folders stay listed because
    // they can go once the edited file does; "users" is left out, so no later run touches it.
    EXPECT_EQ(remaining, (std::vector<std::string> { scratch / "app", scratch / "app/sub", scratch / "app/sub/kept" }));

    // Works on the remaining items only: force takes the edited file, which empties "sub" and then
    // "app", so the whole chain goes in one run.
    auto forced = Uninstaller::remove(outcome.remaining, { .force = true }, say);
    EXPECT_TRUE(forced.isEverythingGone());
    EXPECT_FALSE(std::filesystem::exists(scratch / "app"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "users"));
}

TEST(Uninstall, WhatAKilledExtractionWasWritingGoesWithIt)
{
    FoyerTests::ScratchDirectory scratch;
    std::filesystem::create_directories(scratch / "app");
    // The engine's temporary name for a pending entry, and one of the same shape for a name the
    // install never had, which is the user's.
    FoyerTests::writeFile(scratch / "app/.big.bin.foyer-Ab12Cd", "half");
    // By its shape this would belong to an item "app/notes", and the receipt has none, so it must
    // not be taken for a leftover.
    FoyerTests::writeFile(scratch / "app/.notes.foyer-Zz99Yy", "mine");
    std::vector<ReceiptItem> items {
        { .path = scratch / "app", .kind = ItemKind::Directory },
        { .path = scratch / "app/big.bin", .kind = ItemKind::File, .pending = true },
    };
    std::vector<std::string> lines;
    // The pending file does not exist under its own name. Its leftover is found through that name
    // and must go before the folder is tried.
    auto outcome = Uninstaller::remove(items, {}, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines,
        (std::vector<std::string> { "Removed " + (scratch / "app/.big.bin.foyer-Ab12Cd"),
            "Kept " + (scratch / "app") + ": the folder holds files the install did not make" }));
    EXPECT_TRUE(std::filesystem::exists(scratch / "app/.notes.foyer-Zz99Yy"));

    // The folder holds only the user's file now: it is theirs, and no later uninstall takes it.
    EXPECT_TRUE(outcome.remaining.empty());
}
}

namespace {

// XDG_DATA_HOME pointed at a scratch directory for one test, and put back after it.
class DataHome {
public:
    // A null value means the variable is unset while the object lives.
    explicit DataHome(const char* value)
    {
        // Copied into a string at once, since setenv and unsetenv may invalidate the pointer
        // getenv gave.
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_old = old;
        if (value)
            ::setenv("XDG_DATA_HOME", value, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    ~DataHome()
    {
        if (m_old)
            ::setenv("XDG_DATA_HOME", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

private:
    // Without a value when the variable was not set before, which differs from set but empty: the
    // destructor then unsets it instead of leaving an empty one.
    std::optional<std::string> m_old;
};

TEST(ReceiptStore, ReceiptsLiveUnderTheDataHomeByIdentifier)
{
    FoyerTests::ScratchDirectory scratch;
    {
        // The inner block puts the old value back before the second DataHome saves what it finds.
        // With the relative value ignored, the expected default depends on the user: root gets the
        // system-wide directory, others the one in their home.
        DataHome home("relative/data");
        // freedesktop.org's base directory rules ignore a relative value.
        EXPECT_EQ(ReceiptStore::dataDirectory(),
            geteuid() ? std::string(g_get_home_dir()) + "/.local/share/foyer" : "/var/lib/foyer");
    }
    // Declared after the scratch directory, so the variable is restored before the directory is
    // deleted. An absolute value applies to root as well.
    DataHome home(scratch.path().c_str());
    EXPECT_EQ(ReceiptStore::receiptPath("org.example.app"), scratch / "foyer/receipts/org.example.app.json");
    // An identifier becomes a file name, so separators and the dot names would lead out of the
    // receipts directory. Spaces, line breaks and non-ASCII letters are refused too.
    for (const char* identifier : { "", ".", "..", "a/b", "../x", "a b", "a\nb", "é" })
        EXPECT_FALSE(ReceiptStore::isValidIdentifier(identifier)) << identifier;
    EXPECT_TRUE(ReceiptStore::isValidIdentifier("org.example.My-App_2"));

    Receipt receipt;
    receipt.identifier = "org.example.app";
    receipt.name = "App";
    receipt.version = "2";
    receipt.items.push_back({ .path = "/opt/app", .kind = ItemKind::Directory });
    ASSERT_TRUE(ReceiptStore::write(receipt));
    Receipt other;
    other.identifier = "org.example.other";
    ASSERT_TRUE(ReceiptStore::write(other));
    // A file that does not parse must not stop the listing below or appear in it.
    FoyerTests::writeFile(scratch / "foyer/receipts/broken.json", "{");
    auto read = ReceiptStore::read("org.example.app");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toJSON(), receipt.toJSON());
    std::vector<std::string> listed;
    for (auto& each : ReceiptStore::all())
        listed.push_back(each.identifier);
    EXPECT_EQ(listed, (std::vector<std::string> { "org.example.app", "org.example.other" }));
    // A receipt renamed by hand is not the one its name asks for.
    std::filesystem::copy_file(scratch / "foyer/receipts/org.example.app.json", scratch / "foyer/receipts/x.json");
    EXPECT_FALSE(ReceiptStore::read("x"));
    EXPECT_TRUE(ReceiptStore::remove("org.example.app"));
    // The copy "x.json" still holds this identifier, yet the lookup fails: a receipt is found by
    // its file name, not by searching the contents.
    EXPECT_FALSE(ReceiptStore::read("org.example.app"));
    EXPECT_EQ(ReceiptStore::uninstallCommandLine("org.example.other")[1], "--uninstall");
}

}
