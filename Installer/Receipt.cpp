/*
 * Turns receipts into JSON and back, and orders version strings. Strings are written through
 * jsonBytesString, so paths that are not UTF-8 can be expressed too. Reading parses the text and
 * picks members through small helpers that give empty, false or none for a member that is missing
 * or of another type. It insists only on an identifier, an array of items, and a known kind and
 * absolute path for each item. Versions are split at dots, then into runs of digits and other
 * characters, and the first difference decides.
 */
#include "Installer/Receipt.h"

#include "Installer/ReceiptJSON.h"
#include "Installer/RunReport.h"
#include "platform/foundation/GLibPointers.h"
#include <array>
#include <cstdio>
#include <glib.h>

namespace Foyer {

namespace {

    // These names are stored in receipts. Renaming one makes receipts that hold the old name
    // unreadable, since itemFrom refuses a kind it cannot find here.
    constexpr std::array<std::pair<ItemKind, std::string_view>, 5> kindNames { {
        { ItemKind::File, "file" },
        { ItemKind::Directory, "directory" },
        { ItemKind::Link, "link" },
        { ItemKind::DesktopEntry, "desktop-entry" },
        { ItemKind::Icon, "icon" },
    } };

    std::string optionalString(const std::optional<std::string>& text)
    {
        return text ? jsonBytesString(*text) : "null";
    }

    // Flags are written only when true and optional values only when set; itemFrom reads their
    // absence back as false or none.
    std::string itemJSON(const ReceiptItem& item)
    {
        std::string out = "{\"path\": " + jsonBytesString(item.path) + ", \"kind\": \""
            + std::string(itemKindName(item.kind)) + "\"";
        if (item.replaced)
            out += ", \"replaced\": true";
        if (item.pending)
            out += ", \"pending\": true";
        if (item.earlier)
            out += ", \"earlier\": true";
        if (item.size)
            out += ", \"size\": " + std::to_string(*item.size);
        if (item.sha256)
            out += ", \"sha256\": " + jsonBytesString(*item.sha256);
        if (item.target)
            out += ", \"target\": " + jsonBytesString(*item.target);
        return out + "}";
    }

    std::string textOf(const ReceiptJSON::Value& object, std::string_view name)
    {
        auto* member = object.member(name);
        auto* text = member ? member->string() : nullptr;
        return text ? *text : std::string();
    }

    // Unlike textOf, this tells an empty string from a member that is missing or not a string.
    std::optional<std::string> optionalTextOf(const ReceiptJSON::Value& object, std::string_view name)
    {
        auto* member = object.member(name);
        auto* text = member ? member->string() : nullptr;
        return text ? std::optional(*text) : std::nullopt;
    }

    bool flagOf(const ReceiptJSON::Value& object, std::string_view name)
    {
        auto* member = object.member(name);
        auto* flag = member ? member->boolean() : nullptr;
        return flag && *flag;
    }

    // Numbers arrive as double, which holds whole values exactly only up to 2 to the power of 53.
    std::optional<double> numberOf(const ReceiptJSON::Value& object, std::string_view name)
    {
        auto* member = object.member(name);
        auto* number = member ? member->number() : nullptr;
        return number ? std::optional(*number) : std::nullopt;
    }

    // A missing path reads as empty and so fails the test for a leading slash. A NUL would cut the
    // path short wherever it is passed as a C string. A negative size is merely left unset and
    // does not refuse the item.
    std::optional<ReceiptItem> itemFrom(const ReceiptJSON::Value& value)
    {
        ReceiptItem item;
        item.path = textOf(value, "path");
        auto kind = itemKindNamed(textOf(value, "kind"));
        // Only absolute paths: a receipt must never make an uninstall act relative to where it runs.
        if (!kind || !item.path.starts_with('/') || item.path.find('\0') != std::string::npos)
            return std::nullopt;
        item.kind = *kind;
        item.replaced = flagOf(value, "replaced");
        item.pending = flagOf(value, "pending");
        item.earlier = flagOf(value, "earlier");
        if (auto size = numberOf(value, "size"); size && *size >= 0)
            item.size = static_cast<uint64_t>(*size);
        item.sha256 = optionalTextOf(value, "sha256");
        item.target = optionalTextOf(value, "target");
        return item;
    }

    // A part as its runs of digits and of other characters, in turn: "10rc2" is 10, "rc", 2.
    struct VersionToken {
        bool isNumber;
        unsigned long long number;
        std::string_view text;
    };

    std::vector<VersionToken> versionTokens(std::string_view part)
    {
        // An empty part, as in the middle of "1..2", counts as 0.
        if (part.empty())
            part = "0";
        std::vector<VersionToken> tokens;
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        for (size_t at = 0; at < part.size();) {
            size_t end = at;
            // The first character always matches its own class, so each token holds at least one
            // character and the outer loop moves on.
            bool isNumber = isDigit(part[at]);
            while (end < part.size() && isDigit(part[end]) == isNumber)
                ++end;
            // The text is a view into the part, so the version string must outlive the tokens. The
            // number stops growing once it reaches 1'000'000'000'000: longer runs with the same
            // first thirteen significant digits compare equal.
            VersionToken token { isNumber, 0, part.substr(at, end - at) };
            // Leading zeros mean nothing, and no version part overflows what is compared.
            for (char c : token.text)
                token.number
                    = isNumber && token.number < 1'000'000'000'000ULL ? token.number * 10 + (c - '0') : token.number;
            tokens.push_back(token);
            at = end;
        }
        return tokens;
    }

    // The first differing token decides. For "9" and "9rc1" the numbers are equal, then the first
    // part has ended where the second has text, which gives 1. For "rc" and "rc2" the rest is a
    // number, so the shorter one is lower and the result is -1.
    int compareParts(std::string_view first, std::string_view second)
    {
        auto a = versionTokens(first);
        auto b = versionTokens(second);
        for (size_t index = 0; index < std::max(a.size(), b.size()); ++index) {
            // Text where the other part has ended marks a pre-release: "9" is above "9rc1".
            if (index >= a.size())
                return b[index].isNumber ? -1 : 1;
            if (index >= b.size())
                return a[index].isNumber ? 1 : -1;
            // A number ranks above text in the same place: "1.0" is above "1.beta".
            if (a[index].isNumber != b[index].isNumber)
                return a[index].isNumber ? 1 : -1;
            if (a[index].isNumber && a[index].number != b[index].number)
                return a[index].number < b[index].number ? -1 : 1;
            if (!a[index].isNumber && a[index].text != b[index].text)
                return a[index].text < b[index].text ? -1 : 1;
        }
        return 0;
    }

    // An empty version has no parts at all, and compareVersions fills them in as "0", so "" equals
    // "0.0". The parts are views and must not outlive the version.
    std::vector<std::string_view> versionParts(std::string_view version)
    {
        std::vector<std::string_view> parts;
        if (version.empty())
            return parts;
        for (size_t start = 0;;) {
            auto dot = version.find('.', start);
            // For the last part dot is npos, and substr with that length takes everything that
            // remains.
            parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos)
                return parts;
            start = dot + 1;
        }
    }

}

std::string_view itemKindName(ItemKind kind)
{
    for (auto& [each, name] : kindNames) {
        if (each == kind)
            return name;
    }
    // Reached only for a kind without a row in kindNames. A new ItemKind needs one, or it would be
    // written as a file.
    return "file";
}

std::optional<ItemKind> itemKindNamed(std::string_view name)
{
    for (auto& [kind, each] : kindNames) {
        if (each == name)
            return kind;
    }
    return std::nullopt;
}

std::string jsonBytesString(std::string_view bytes)
{
    std::string out = "\"";
    while (!bytes.empty()) {
        const char* end = nullptr;
        g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), &end);
        size_t valid = static_cast<size_t>(end - bytes.data());
        // The report's escaping, without its quotes, for the part that is UTF-8.
        std::string part = jsonString(bytes.substr(0, valid));
        // If the invalid byte comes first, the part is just the two quotes and nothing is added.
        out.append(part, 1, part.size() - 2);
        if (valid == bytes.size())
            break;
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned char>(bytes[valid]));
        out += escape;
        bytes.remove_prefix(valid + 1);
    }
    return out + "\"";
}

std::string receiptTimeNow()
{
    // UTC in a fixed layout, so times with four-digit years sort as plain text.
    GDateTimePtr now(g_date_time_new_now_utc());
    GCharPtr text(g_date_time_format(now.get(), "%Y-%m-%dT%H:%M:%SZ"));
    return text.get();
}

std::string Receipt::toJSON() const
{
    std::string out = "{\n  \"identifier\": " + jsonBytesString(identifier) + ",\n  \"name\": " + jsonBytesString(name)
        + ",\n  \"version\": " + jsonBytesString(version) + ",\n  \"started\": " + jsonBytesString(started)
        + ",\n  \"updated\": " + jsonBytesString(updated) + ",\n  \"finished\": " + optionalString(finished)
        + ",\n  \"exitStatus\": " + (exitStatus ? std::to_string(*exitStatus) : "null")
        + ",\n  \"complete\": " + (complete ? "true" : "false") + ",\n  \"items\": [";
    // The separator goes before each item, with a comma for all but the first, so none trails the
    // last. An empty list closes on the same line as [].
    for (size_t index = 0; index < items.size(); ++index)
        out += (index ? ",\n    " : "\n    ") + itemJSON(items[index]);
    return out + (items.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

std::optional<Receipt> Receipt::fromJSON(std::string_view text, std::string* reason)
{
    auto value = ReceiptJSON::parse(text, reason);
    if (!value)
        return std::nullopt;
    Receipt receipt;
    receipt.identifier = textOf(*value, "identifier");
    auto* items = value->member("items");
    // Other members may be missing: the texts then stay empty and the optional values unset.
    if (receipt.identifier.empty() || !items || !items->array()) {
        if (reason)
            *reason = "no identifier or no items";
        return std::nullopt;
    }
    receipt.name = textOf(*value, "name");
    receipt.version = textOf(*value, "version");
    receipt.started = textOf(*value, "started");
    receipt.updated = textOf(*value, "updated");
    receipt.finished = optionalTextOf(*value, "finished");
    if (auto status = numberOf(*value, "exitStatus"))
        receipt.exitStatus = static_cast<int>(*status);
    receipt.complete = flagOf(*value, "complete");
    for (auto& element : *items->array()) {
        // One bad item refuses the whole receipt, because leaving it out would hide from the
        // caller something the install had made.
        auto item = itemFrom(element);
        if (!item) {
            if (reason)
                *reason = "an item without an absolute path or a known kind";
            return std::nullopt;
        }
        receipt.items.push_back(std::move(*item));
    }
    return receipt;
}

int compareVersions(std::string_view first, std::string_view second)
{
    auto firstParts = versionParts(first);
    auto secondParts = versionParts(second);
    for (size_t index = 0; index < std::max(firstParts.size(), secondParts.size()); ++index) {
        // The shorter version is filled up with "0". "1.10" against "1.9" is equal in the first
        // part and then gives 1, as 10 is above 9; "1" against "1.0.0" compares 0 with 0 twice and
        // ends as equal.
        int order = compareParts(
            index < firstParts.size() ? firstParts[index] : "0", index < secondParts.size() ? secondParts[index] : "0");
        if (order)
            return order;
    }
    return 0;
}

}
