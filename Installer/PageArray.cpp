/*
 * Turns an array handed over by a page into strings, either from a list already held here or by
 * asking the page's object for its length and then each element. The result is complete or absent,
 * and failure is written only when it is absent.
 */
#include "Installer/PageArray.h"

#include "platform/web/ScriptObject.h"
#include <cerrno>
#include <cmath>
#include <glib.h>

namespace Foyer {

namespace {

    // More elements than exec takes arguments; a page's array claiming more is refused before the
    // shell asks the page for each element.
    constexpr double maximumElementCount = 65536;

    std::string elementText(const ScriptValue& value)
    {
        return value.isString() ? *value.string() : value.toDisplayString();
    }

}

std::optional<std::vector<std::string>> stringsOfPageArray(const ScriptValue& arguments, std::string& failure)
{
    std::vector<std::string> result;
    if (auto* list = arguments.list()) {
        for (auto& element : *list)
            result.push_back(elementText(element));
        return result;
    }
    auto array = arguments.scriptObject();
    if (!array)
        return result;
    auto length = array->valueForKey("length");
    if (!length) {
        failure = "the page is gone";
        return std::nullopt;
    }
    // A length of 3.7 or "3" counts as 3; one of another type counts as 0.
    double count = length->isNumber() || length->isString() ? std::trunc(length->toNumber()) : 0;
    // Written with a negation so that NaN, which fails every comparison, ends here too and never
    // reaches the cast below.
    if (!(count >= 1))
        return result;
    if (count > maximumElementCount) {
        failure = g_strerror(E2BIG);
        return std::nullopt;
    }
    for (uint32_t index = 0; index < static_cast<uint32_t>(count); ++index) {
        auto element = array->valueAtIndex(index);
        if (!element) {
            failure = "the page is gone";
            return std::nullopt;
        }
        result.push_back(elementText(*element));
    }
    return result;
}

}
