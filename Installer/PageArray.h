#pragma once

#include "platform/web/ScriptValue.h"
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// The strings of a page's array: its "length", then each element as text. Null or a value that is
// no array gives none at all. None, with the reason, when the array cannot be read to its end: a
// list with some of its elements missing could mean something else altogether.
std::optional<std::vector<std::string>> stringsOfPageArray(const ScriptValue& array, std::string& failure);

}
