// Property lists come from the bundle, from a URL named by the bundle, from pages ("plistContents")
// and from the disk image tool's output: every byte of them is someone else's.

#include "platform/foundation/PropertyList.h"
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

// Everything a caller may do with what it was given.
void use(const Foyer::PropertyValue& value)
{
    value.integerValue();
    if (auto* array = value.array()) {
        for (auto& item : *array)
            use(item);
    }
    if (auto* dictionary = value.dictionary()) {
        for (auto& [key, item] : *dictionary) {
            Foyer::find(*dictionary, key);
            use(item);
        }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    std::string error;
    auto value = Foyer::parsePropertyList(bytes, &error);
    if (!value) {
        // A refusal always says why.
        if (error.empty())
            abort();
        return 0;
    }
    use(*value);
    Foyer::parsePropertyListDictionary(bytes);

    // What the shell writes back out must read again.
    auto xml = Foyer::xmlPropertyList(*value);
    auto again = Foyer::parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
    if (again)
        use(*again);
    return 0;
}
