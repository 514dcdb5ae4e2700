/*
 * Writes and reads GVariant's serialised bytes directly, without building value trees. The writer
 * appends to one growing buffer and keeps a stack of open arrays, whose element ends become the
 * offset table when each array closes, so calls must nest properly. The readers go the other way:
 * an array reader finds its table from the last offset and hands out one element's bytes, which
 * are then split into content and type string. Readers return views into the caller's bytes, which
 * must outlive them.
 */
#include "platform/web/bridge/WireFormat.h"

#include <algorithm>
#include <cstring>

namespace Foyer {

namespace {

    // How wide a container's framing offsets are, from its whole size (GVariant's rule).
    size_t offsetSizeFor(size_t size)
    {
        // The limits are the largest values each width can hold: a container of 255 bytes uses
        // one-byte offsets, one of 256 uses two. The array writer has to arrive at the same width,
        // or its table would be read wrongly.
        if (size > 0xffffffffu)
            return 8;
        if (size > 0xffff)
            return 4;
        if (size > 0xff)
            return 2;
        return size ? 1 : 0;
    }

    constexpr size_t variantAlignment = 8;

    struct FixedLayout {
        size_t size;
        size_t alignment;
    };

    // GVariant's rule: members at their alignment, the whole padded to the largest, and the unit
    // value one byte. Reads one complete type from `position` on.
    std::optional<FixedLayout> fixedLayoutAt(std::string_view type, size_t& position)
    {
        // Also reached through recursion; a type that ends too early has no layout.
        if (position >= type.size())
            return std::nullopt;
        char code = type[position++];
        switch (code) {
        case 'b':
        case 'y':
            return FixedLayout { 1, 1 };
        case 'n':
        case 'q':
            return FixedLayout { 2, 2 };
        case 'i':
        case 'u':
        case 'h':
            return FixedLayout { 4, 4 };
        case 'x':
        case 't':
        case 'd':
            return FixedLayout { 8, 8 };
        case '(':
        case '{': {
            char close = code == '(' ? ')' : '}';
            size_t size = 0, alignment = 1;
            // Members are laid out one after the other, each call moving the position past one
            // complete type. For "(yu)" the byte takes offset 0, the number is moved from 1 to 4,
            // and the size is 8.
            while (position < type.size() && type[position] != close) {
                auto member = fixedLayoutAt(type, position);
                if (!member)
                    return std::nullopt;
                // Rounds up to the member's alignment; the mask works because alignments here are
                // 1, 2, 4 or 8.
                size = (size + member->alignment - 1) & ~(member->alignment - 1);
                size += member->size;
                alignment = std::max(alignment, member->alignment);
            }
            // Steps over the closing bracket, or fails when the string ran out before one came.
            if (position++ >= type.size())
                return std::nullopt;
            // The tail is padded too: "(uy)" holds 5 bytes but takes 8. An empty tuple has size 0
            // here and is given its one byte below.
            size = (size + alignment - 1) & ~(alignment - 1);
            return FixedLayout { size ? size : 1, alignment };
        }
        // Strings, arrays, variants and maybes end up here, and one of them anywhere inside a
        // tuple makes the whole tuple variable in size.
        default:
            return std::nullopt;
        }
    }

}

std::optional<size_t> wireFixedSize(std::string_view type)
{
    // One complete type must use up the whole string: "uu" is two types and gives none.
    size_t position = 0;
    auto layout = fixedLayoutAt(type, position);
    if (!layout || position != type.size())
        return std::nullopt;
    return layout->size;
}

// The size doubles as the alignment, so it must be a power of two. With 5 bytes written, a 4-byte
// value is padded to offset 8 and ends at 12. The value's bytes are copied in the machine's own
// order.
void WireWriter::appendFixed(const void* data, size_t size)
{
    align(size);
    auto* bytes = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
}

void WireWriter::appendBytes(const void* data, size_t length)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + length);
}

// Pads with zero bytes, as the normal form requires, up to the next multiple counted from the
// buffer's start. The alignment must be a power of two for the mask to work.
void WireWriter::align(size_t alignment) { m_bytes.resize((m_bytes.size() + alignment - 1) & ~(alignment - 1), 0); }

void WireWriter::beginArray()
{
    // Aligned before the start is recorded: offsets count from that start, and the reader rounds
    // element positions from it, so both must agree with the payload's own alignment.
    align(variantAlignment);
    m_arrays.push_back({ m_bytes.size(), {} });
}

// Closes a variant as content, a zero byte, then the type string. An array must be open, and
// arrays begun inside this element must be ended first, because the end is recorded on the
// innermost one.
void WireWriter::endElement(std::string_view type)
{
    m_bytes.push_back(0);
    appendBytes(type.data(), type.size());
    auto& array = m_arrays.back();
    // The end is taken before the next element's padding is added; the reader works that padding
    // out again for itself.
    array.ends.push_back(m_bytes.size() - array.start);
}

void WireWriter::endArray()
{
    // Taken off the stack first, so that the enclosing array is the innermost again and can close
    // the element holding this one.
    auto array = std::move(m_arrays.back());
    m_arrays.pop_back();
    size_t body = m_bytes.size() - array.start;
    size_t count = array.ends.size();
    size_t width = 8;
    for (size_t candidate : { 1u, 2u, 4u }) {
        // The table counts towards the size that decides its own width. With 5 elements, a body of
        // 250 bytes makes 255 and fits one-byte offsets; a body of 251 makes 256, so two-byte
        // offsets are used and the whole is 261 bytes.
        if (body + candidate * count <= (uint64_t(1) << (8 * candidate)) - 1) {
            width = candidate;
            break;
        }
    }
    // An empty array is no bytes at all, without a table; the reader takes empty data as no
    // elements.
    if (!count)
        return;
    for (size_t end : array.ends) {
        // Lowest byte first on every machine, as GVariant has its framing offsets.
        for (size_t i = 0; i < width; ++i)
            m_bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(end) >> (8 * i)));
    }
}

// Splits at the last zero byte, since content may hold zeros but a type string cannot. The bytes
// 2a 00 00 00 00 75 give four bytes of content and the type "u". The type is not checked for
// validity here.
std::optional<WireVariant> readWireVariant(WireBytes value)
{
    if (value.empty())
        return std::nullopt;
    size_t zero = value.size() - 1;
    // Stops at index 0 instead of wrapping round; the test after it tells a zero found there from
    // none found at all.
    while (zero && value[zero])
        --zero;
    if (value[zero])
        return std::nullopt;
    std::string_view type(reinterpret_cast<const char*>(value.data()) + zero + 1, value.size() - zero - 1);
    if (type.empty())
        return std::nullopt;
    return WireVariant { value.first(zero), type };
}

WireArrayReader::WireArrayReader(WireBytes data)
    : m_data(data)
    , m_offsetSize(offsetSizeFor(data.size()))
{
    if (data.empty())
        return;
    // The last offset is the end of the last element and so also the start of the table. In 22
    // bytes whose last byte is 20, the table is the 2 bytes from 20 on, which makes two elements.
    size_t lastEnd = offsetAt(data.size() - m_offsetSize);
    // A table starting past the data, or not a whole number of offsets long, leaves the count at
    // zero: the array reads as empty.
    if (lastEnd > data.size() || (data.size() - lastEnd) % m_offsetSize)
        return;
    m_lastEnd = lastEnd;
    m_count = (data.size() - lastEnd) / m_offsetSize;
    size_t previous = 0;
    // Done once here, so that reading an element needs no scan of the offsets before it. Equal
    // offsets still count as ordered; the first one that goes back ends the run.
    for (m_orderedCount = 0; m_orderedCount < m_count; ++m_orderedCount) {
        size_t end = offsetAt(m_lastEnd + m_orderedCount * m_offsetSize);
        if (end < previous)
            break;
        previous = end;
    }
}

// The argument is a byte position in the data, not an element's number. Callers must keep the
// whole offset within the data, as no bound is checked here.
size_t WireArrayReader::offsetAt(size_t position) const
{
    uint64_t offset = 0;
    for (size_t i = 0; i < m_offsetSize; ++i)
        offset |= static_cast<uint64_t>(m_data[position + i]) << (8 * i);
    return static_cast<size_t>(offset);
}

WireBytes WireArrayReader::element(size_t index) const
{
    // Elements from the first disordered offset on read as empty though count() includes them; an
    // index past the count ends here as well.
    if (index >= m_orderedCount)
        return {};
    size_t start = 0;
    if (index) {
        start = offsetAt(m_lastEnd + (index - 1) * m_offsetSize);
        // Skips the padding the writer put before this element: after an end at 13, the low three
        // bits of -13 are 3, so the element starts at 16.
        start += (-start) & (variantAlignment - 1);
    }
    size_t end = offsetAt(m_lastEnd + index * m_offsetSize);
    // Padding can carry the start past the end, as with ends at 9 and 10, where the second start
    // is 16; such an element is empty. The bound on the last end keeps elements out of the offset
    // table.
    if (start < end && end <= m_data.size() && end <= m_lastEnd)
        return m_data.subspan(start, end - start);
    return {};
}

}
