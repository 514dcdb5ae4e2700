#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Foyer::ReceiptJSON {

// The JSON the receipts are written in, read back. Strings hold bytes: a \udcXX escape that
// stands alone is the byte XX (see jsonBytesString), so any path survives the round trip.
struct Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> data;

    const std::string* string() const { return std::get_if<std::string>(&data); }
    const double* number() const { return std::get_if<double>(&data); }
    const bool* boolean() const { return std::get_if<bool>(&data); }
    const Array* array() const
    {
        auto* array = std::get_if<std::shared_ptr<Array>>(&data);
        return array ? array->get() : nullptr;
    }
    const Object* object() const
    {
        auto* object = std::get_if<std::shared_ptr<Object>>(&data);
        return object ? object->get() : nullptr;
    }
    // The member, or none when this is no object or has no such member.
    const Value* member(std::string_view name) const;
};

// None, with where and why in `reason`, for anything but one whole JSON value.
std::optional<Value> parse(std::string_view text, std::string* reason = nullptr);

}
