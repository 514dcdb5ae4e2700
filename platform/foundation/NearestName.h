#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace Foyer {

// The known name closest to `name` when it is close enough to be a slip of the keyboard: a few
// letters wrong, missing, extra or swapped, letter case aside. None when nothing is that close.
// Authors read it as "did you mean ...?" after a misspelt key or call.
std::optional<std::string_view> nearestName(std::string_view name, std::span<const std::string_view> knownNames);

}
