/*
 * Turns script values into text, flags and numbers the way JavaScript would, and gives access to
 * the object a value holds. Each conversion chooses by the alternative stored in the variant, and
 * a list's text is built by calling toDisplayString again on its elements. Numbers and dates share
 * numberToString. A page object's text is the one answer not found here: ScriptObject::toString
 * asks the owning page and waits for it.
 */
#include "platform/web/ScriptValue.h"

#include "platform/foundation/CompilerWarnings.h"
#include "platform/web/ScriptObject.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Foyer {

// The pointer is borrowed: it is good only while this value or another owner keeps the object.
ShellObject* ScriptValue::shellObject() const
{
    auto* object = std::get_if<std::shared_ptr<ShellObject>>(&m_storage);
    return object ? object->get() : nullptr;
}

// Shares ownership, so the page value stays held even after this ScriptValue is gone. Other kinds
// give null.
std::shared_ptr<ScriptObject> ScriptValue::scriptObject() const
{
    auto* object = std::get_if<std::shared_ptr<ScriptObject>>(&m_storage);
    return object ? *object : nullptr;
}

std::string numberToString(double number)
{
    if (std::isnan(number))
        return "NaN";
    if (std::isinf(number))
        return number > 0 ? "Infinity" : "-Infinity";
    // -0 compares equal to 0 and so also prints without a sign, as in JavaScript.
    if (number == 0)
        return "0";

    // The shortest digits that read back as the same number, then laid out as JavaScript does.
    char buffer[40];
    // Precision counts the digits after the first, so this tries 1 to 17 significant digits, and
    // 17 are enough for a double to read back exactly. 0.5 stops at "5e-01", 1234.5 at
    // "1.2345e+03".
    for (int precision = 0; precision <= 16; ++precision) {
        snprintf(buffer, sizeof(buffer), "%.*e", precision, number);
        if (strtod(buffer, nullptr) == number)
            break;
    }
    std::string text = buffer;
    bool negative = text[0] == '-';
    if (negative)
        text.erase(0, 1);
    // "1.2345e+03" splits into the digits "12345" and the exponent 3, the place of the first
    // digit.
    auto exponentPosition = text.find('e');
    int exponent = atoi(text.c_str() + exponentPosition + 1);
    std::string digits;
    for (char character : text.substr(0, exponentPosition)) {
        if (character != '.')
            digits += character;
    }
    int digitCount = static_cast<int>(digits.size());

    // The exponent decides where the point goes. 1500 ("15", 3) gets 3 - 2 + 1 = 2 zeros; 1234.5
    // ("12345", 3) is cut after 4 digits; 0.00015 ("15", -4) gets 3 zeros after "0.". From 1e21 up
    // and below 1e-6 the exponent form is used.
    std::string result;
    if (exponent >= digitCount - 1 && exponent < 21)
        result = digits + std::string(static_cast<size_t>(exponent - digitCount + 1), '0');
    else if (exponent >= 0 && exponent < 21)
        result = digits.substr(0, static_cast<size_t>(exponent + 1)) + "."
            + digits.substr(static_cast<size_t>(exponent + 1));
    else if (exponent < 0 && exponent >= -6)
        result = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    else {
        // A single digit takes no point: "1e+21", but "1.5e-7". The exponent is never 0 here, so
        // the sign choice below has no third case.
        result = digits.substr(0, 1);
        if (digitCount > 1) {
            FOYER_IGNORE_FALSE_RESTRICT_BEGIN
            result += "." + digits.substr(1);
            FOYER_IGNORE_FALSE_RESTRICT_END
        }
        result += std::string("e") + (exponent > 0 ? "+" : "-") + std::to_string(std::abs(exponent));
    }
    return negative ? "-" + result : result;
}

std::string ScriptValue::toDisplayString() const
{
    struct Visitor {
        std::string operator()(const ScriptNull&) const { return "null"; }
        std::string operator()(const ScriptUndefined&) const { return "undefined"; }
        std::string operator()(bool value) const { return value ? "true" : "false"; }
        std::string operator()(double value) const { return numberToString(value); }
        std::string operator()(const std::string& value) const { return value; }
        std::string operator()(const ScriptDate& value) const { return numberToString(value.millisecondsSince1970); }
        std::string operator()(const ScriptBytes& value) const
        {
            std::string text;
            for (size_t i = 0; i < value.bytes.size(); ++i) {
                FOYER_IGNORE_FALSE_RESTRICT_BEGIN
                text += (i ? "," : "") + std::to_string(value.bytes[i]);
                FOYER_IGNORE_FALSE_RESTRICT_END
            }
            return text;
        }
        std::string operator()(const ScriptList& list) const
        {
            std::string text;
            for (size_t i = 0; i < list.size(); ++i) {
                if (i)
                    text += ',';
                // Null and undefined leave their place empty, as JavaScript's join does: 1, null,
                // 2 reads "1,,2".
                if (!list[i].isNull())
                    text += list[i].toDisplayString();
            }
            return text;
        }
        std::string operator()(const std::shared_ptr<ShellObject>&) const { return "[object]"; }
        std::string operator()(const std::shared_ptr<ScriptObject>& object) const { return object->toString(); }
    };
    return std::visit(Visitor {}, m_storage);
}

bool ScriptValue::toBoolean() const
{
    struct Visitor {
        bool operator()(const ScriptNull&) const { return false; }
        bool operator()(const ScriptUndefined&) const { return false; }
        bool operator()(bool value) const { return value; }
        // NaN is unequal to 0, so it needs its own test to count as false.
        bool operator()(double value) const { return value != 0 && !std::isnan(value); }
        bool operator()(const std::string& value) const { return !value.empty(); }
        // From here on every kind is true even when empty, as objects are in JavaScript.
        bool operator()(const ScriptDate&) const { return true; }
        bool operator()(const ScriptBytes&) const { return true; }
        bool operator()(const ScriptList&) const { return true; }
        bool operator()(const std::shared_ptr<ShellObject>&) const { return true; }
        bool operator()(const std::shared_ptr<ScriptObject>&) const { return true; }
    };
    return std::visit(Visitor {}, m_storage);
}

double ScriptValue::toNumber() const
{
    if (auto* value = number())
        return *value;
    if (auto* value = std::get_if<bool>(&m_storage))
        return *value ? 1 : 0;
    if (std::holds_alternative<ScriptNull>(m_storage))
        return 0;
    if (auto* text = string()) {
        const char* begin = text->c_str();
        while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r')
            ++begin;
        if (!*begin)
            return 0;
        char* end = nullptr;
        double result = strtod(begin, &end);
        while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
            ++end;
        // Anything but blanks after the number spoils the whole text: " 12 " is 12, "12px" is NaN.
        // Where strtod finds no number, end stays at the start, so "abc" is NaN too.
        return *end ? NAN : result;
    }
    // Undefined ends here, unlike null, which is 0.
    return NAN;
}

}
