#pragma once

// GVariant's serialised form, written and read by hand for what a page's calls carry: their
// arguments and results. A call costs a few microseconds on the socket; building and taking apart
// GVariant trees for it cost as much again. The bytes are the ones GLib writes (its normal form),
// so either side may still read or write any message through GLib.
//
// Alignment is counted from the start of the payload, which a message keeps 8-aligned.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Foyer {

using WireBytes = std::span<const uint8_t>;

class WireWriter {
public:
    // Room for nearly every call's payload or result in the first allocation.
    WireWriter() { m_bytes.reserve(256); }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }

    // Fixed-size values, each at its own alignment.
    void appendByte(uint8_t value) { m_bytes.push_back(value); }
    void appendBoolean(bool value) { appendByte(value ? 1 : 0); }
    void appendUint32(uint32_t value) { appendFixed(&value, sizeof(value)); }
    void appendUint64(uint64_t value) { appendFixed(&value, sizeof(value)); }
    void appendInt64(int64_t value) { appendFixed(&value, sizeof(value)); }
    void appendDouble(double value) { appendFixed(&value, sizeof(value)); }
    // The elements of an "ay", which needs no alignment.
    void appendBytes(const void* data, size_t length);
    void align(size_t alignment);

    // An "av": each element opened with beginElement, its value appended, then closed with
    // endElement and the value's type. Arrays nest.
    void beginArray();
    void beginElement() { align(8); }
    void endElement(std::string_view type);
    void endArray();

private:
    void appendFixed(const void* data, size_t size);

    std::vector<uint8_t> m_bytes;
    struct OpenArray {
        size_t start;
        std::vector<size_t> ends;
    };
    std::vector<OpenArray> m_arrays;
};

// One value inside a serialised variant: its bytes (8-aligned, as a variant's content is) and type.
struct WireVariant {
    WireBytes content;
    std::string_view type;
};

// Readers never look past the bytes given, and read malformed framing as GLib does: as a default
// (no variant, an empty element, a zero member).

// A variant's content and type string; none where GLib would read the unit value "()".
std::optional<WireVariant> readWireVariant(WireBytes);

// The elements of an "av", each a variant's bytes.
class WireArrayReader {
public:
    explicit WireArrayReader(WireBytes);
    size_t count() const { return m_count; }
    // The bytes of element `index` (< count()); empty where the framing is malformed.
    WireBytes element(size_t index) const;

private:
    size_t offsetAt(size_t index) const;

    WireBytes m_data;
    size_t m_offsetSize { 0 };
    size_t m_lastEnd { 0 };
    size_t m_count { 0 };
    // Elements past the first offset smaller than the one before it are empty.
    size_t m_orderedCount { 0 };
};

// The size of every value of `type`, a valid definite type string, when that type is of fixed
// size (no array, string, variant or maybe in it); none when it is not.
std::optional<size_t> wireFixedSize(std::string_view type);

// A fixed-size value; none unless `value` is exactly its size (a variant holding one of any other
// size is, to GLib, the unit value).
template <typename T> std::optional<T> readWireFixed(WireBytes value)
{
    if (value.size() != sizeof(T))
        return std::nullopt;
    T result;
    std::memcpy(&result, value.data(), sizeof(T));
    return result;
}

// A fixed-size member of a tuple at `offset`: zero unless it lies wholly within `tuple`.
template <typename T> T readWireMember(WireBytes tuple, size_t offset)
{
    T result {};
    if (offset <= tuple.size() && sizeof(T) <= tuple.size() - offset)
        std::memcpy(&result, tuple.data() + offset, sizeof(T));
    return result;
}

}
