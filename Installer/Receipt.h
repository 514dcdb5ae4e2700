#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// What an install made outside the shell's temporary directory, kept after the run so that the
// app can be listed, upgraded without leftovers and removed.
enum class ItemKind { File, Directory, Link, DesktopEntry, Icon };

std::string_view itemKindName(ItemKind);
std::optional<ItemKind> itemKindNamed(std::string_view);

struct ReceiptItem {
    // Absolute, as the file system spells it: any bytes but NUL.
    std::string path;
    ItemKind kind { ItemKind::File };
    // Something was at the path before the install put its own there: it is the user's.
    bool replaced { false };
    // An extraction's entry listed when the job started and not looked at since: what is there
    // now may be only part of it.
    bool pending { false };
    // Made by an earlier run and not made again by this one.
    bool earlier { false };
    // Files: as written.
    std::optional<uint64_t> size {};
    std::optional<std::string> sha256 {};
    // Links: where they point.
    std::optional<std::string> target {};
};

struct Receipt {
    std::string identifier;
    std::string name;
    std::string version;
    // ISO 8601, UTC.
    std::string started;
    std::string updated;
    std::optional<std::string> finished;
    std::optional<int> exitStatus;
    // The run ended in order with status 0; false while it runs, and for ever after a crash.
    bool complete { false };
    // In the order they were made.
    std::vector<ReceiptItem> items;

    std::string toJSON() const;
    static std::optional<Receipt> fromJSON(std::string_view text, std::string* reason = nullptr);
};

// -1, 0 or 1: versions as dotted parts, each its runs of digits (compared as numbers) and of
// other characters (compared as text), a missing part as 0, and text where the other part has
// ended marking a pre-release ("1.10" > "1.9" > "1.9rc1" > "1.9beta", "1.0" == "1.0.0").
int compareVersions(std::string_view, std::string_view);

// A JSON string for any bytes: valid UTF-8 as it is, each byte that is not part of it as
// \udcXX, which Python reads back to the same bytes with os.fsencode.
std::string jsonBytesString(std::string_view bytes);

// The time now as the receipt writes it.
std::string receiptTimeNow();

}
