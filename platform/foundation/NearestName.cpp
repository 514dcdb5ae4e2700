/*
 * Picks the known name with the smallest edit distance to the given one, filling a table for each
 * candidate and dropping those beyond a limit set by their length.
 */
#include "platform/foundation/NearestName.h"

#include <algorithm>
#include <cstdint>
#include <glib.h>
#include <string>
#include <vector>

namespace Foyer {

std::optional<std::string_view> nearestName(std::string_view name, std::span<const std::string_view> knownNames)
{
    // Optimal string alignment distance: a swap of two neighbouring letters counts as one slip.
    auto distance = [](std::string_view a, std::string_view b) {
        // d[i][j] is the distance between the first i letters of a and the first j of b. "naem"
        // against "name" costs 1, by the swap rule below.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        auto same = [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); };
        for (size_t i = 1; i <= a.size(); ++i) {
            for (size_t j = 1; j <= b.size(); ++j) {
                size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
                d[i][j] = std::min({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost });
                if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        return d[a.size()][b.size()];
    };
    std::optional<std::string_view> nearest;
    size_t nearestDistance = SIZE_MAX;
    for (std::string_view known : knownNames) {
        // A known name of five letters allows one slip, one of nine allows three. On a tie the
        // earlier name stays.
        size_t slips = distance(name, known);
        // One slip in a short name, about one in three letters in a long one.
        if (slips <= std::max<size_t>(1, known.size() / 3) && slips < nearestDistance) {
            nearest = known;
            nearestDistance = slips;
        }
    }
    // The view points into the caller's known names.
    return nearest;
}

}
