/*
 * Converts between property lists and PropertyValue trees, leaving the actual formats to libplist.
 * Incoming bytes first pass a check of nesting and expanded size; then libplist builds a node
 * tree, which valueFromNode copies recursively into owned values before the nodes are freed. In
 * the other direction nodeFromValue builds nodes that libplist prints as XML. The file and
 * dictionary readers are thin layers over parsePropertyList, and integerValue turns scalar values
 * into a 64-bit integer.
 */
#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FileDescriptor.h"
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer {

namespace {

    // 31 years with 8 leap days are 11323 days, times 86400 seconds. Property list dates count
    // from 2001, PropertyDate from 1970.
    constexpr double secondsFrom1970To2001 = 978307200;
    constexpr const char* notAPropertyListDescription = "not a property list";

    // libplist frees and (for binary lists) parses nested containers recursively, so a hostile list a
    // few hundred kilobytes deep overflows the stack inside libplist. Real lists nest a handful of
    // levels; anything deeper than this is refused before libplist sees it.
    constexpr size_t maximumNesting = 512;

    // Freeing a node frees its children as well, so only the root of a tree may be held by a
    // NodePointer. plist_t is itself a void pointer, hence the unique_ptr to void.
    struct NodeDeleter {
        void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
    };
    using NodePointer = std::unique_ptr<void, NodeDeleter>;

    struct XMLTextDeleter {
        void operator()(char* text) const { plist_to_xml_free(text); }
    };
    using XMLTextPointer = std::unique_ptr<char, XMLTextDeleter>;

    // For the dictionary iterator and the keys it yields, which libplist allocates with malloc.
    struct MallocDeleter {
        void operator()(void* pointer) const { std::free(pointer); }
    };

    // Counts open array and dict tags in a single pass without building anything. A comment, CDATA
    // section or tag that never closes ends the scan with false, which leaves the text to
    // libplist. The depth is tested at each opening tag, so a list cut short after 513 openings
    // has already been caught.
    bool isNestedDeeperThanLimitInXML(std::string_view text)
    {
        size_t depth = 0;
        size_t position = 0;
        while ((position = text.find('<', position)) != std::string_view::npos) {
            auto rest = text.substr(position);
            // Tags inside comments and CDATA sections are only text and must not count, so the
            // scan jumps past the terminator.
            if (rest.starts_with("<!--")) {
                auto end = text.find("-->", position);
                if (end == std::string_view::npos)
                    return false;
                position = end + 3;
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                auto end = text.find("]]>", position);
                if (end == std::string_view::npos)
                    return false;
                position = end + 3;
                continue;
            }
            auto tagEnd = text.find('>', position);
            if (tagEnd == std::string_view::npos)
                return false;
            auto tag = text.substr(position + 1, tagEnd - position - 1);
            bool isSelfClosing = tag.ends_with('/');
            // The name ends at white space or a slash, so a dict tag with attributes still counts
            // while a longer name that merely begins with "dict" does not.
            auto nameOf = [](std::string_view tag) { return tag.substr(0, tag.find_first_of(" \t\r\n/")); };
            if (tag.starts_with('/')) {
                auto name = nameOf(tag.substr(1));
                // Without the depth test, a stray closing tag would wrap the unsigned count
                // around.
                if ((name == "array" || name == "dict") && depth)
                    --depth;
            } else if (!isSelfClosing) {
                auto name = nameOf(tag);
                // 512 open containers pass; the 513th is refused.
                if ((name == "array" || name == "dict") && ++depth > maximumNesting)
                    return true;
            }
            position = tagEnd + 1;
        }
        return false;
    }

    // Walks the object table of a binary list without recursion. libplist copies an object for every
    // reference to it, so a few hundred bytes of containers that share their children expand
    // exponentially; the expanded size is bounded by the list's own size. Anything the walk cannot
    // follow is left for libplist to refuse.
    class BinaryListProbe {
    public:
        // The allowance grows with the input: a list of 1000 bytes may expand to 16 * 1000 + 65536
        // = 81536 nodes. The fixed part leaves room for small lists that share a lot.
        explicit BinaryListProbe(std::span<const uint8_t> bytes)
            : m_bytes(bytes)
            , m_maximumNodes(16 * bytes.size() + 65536)
        {
        }

        // Reads the trailer and validates it before anything else, because the helpers below index
        // the buffer relying on these checks. False means only that the walk found no reason to
        // refuse; a malformed list also gives false and goes on to libplist.
        bool isHostile()
        {
            constexpr size_t trailerSize = 32;
            // An 8-byte signature and the trailer are the least a binary list can hold, 40 bytes
            // in all.
            if (m_bytes.size() < 8 + trailerSize)
                return false;
            auto trailer = m_bytes.subspan(m_bytes.size() - trailerSize);
            // The trailer holds the two entry sizes at bytes 6 and 7, then three 8-byte numbers:
            // the object count, the index of the root object and the position of the offset table.
            m_offsetSize = trailer[6];
            m_referenceSize = trailer[7];
            auto objectCount = bigEndian(trailer.subspan(8, 8));
            auto topObject = bigEndian(trailer.subspan(16, 8));
            m_offsetTableOffset = bigEndian(trailer.subspan(24, 8));
            if (!m_offsetSize || m_offsetSize > 8 || !m_referenceSize || m_referenceSize > 8)
                return false;
            // Each object needs at least one byte in the offset table, so a larger count is
            // impossible. This also bounds the memory taken by m_shapes.
            if (objectCount > m_bytes.size() || topObject >= objectCount)
                return false;
            // Dividing avoids the overflow that count times size could cause: 100 remaining bytes
            // with 2-byte entries hold at most 50 objects. After this, objectOffset stays inside
            // the buffer for every index below the count.
            if (m_offsetTableOffset > m_bytes.size()
                || (m_bytes.size() - m_offsetTableOffset) / m_offsetSize < objectCount)
                return false;
            m_objectCount = objectCount;
            m_shapes.assign(m_objectCount, Shape {});
            return hasKeyWithNul() || exceedsLimits(topObject);
        }

    private:
        // The bytes 0x01 0x02 give 258. Callers pass at most eight bytes; with more, the leading
        // ones would be shifted out.
        static uint64_t bigEndian(std::span<const uint8_t> bytes)
        {
            uint64_t value = 0;
            for (auto byte : bytes)
                value = value << 8 | byte;
            return value;
        }

        // first is a byte position in the list, while count is a number of references and not of
        // bytes.
        struct Children {
            size_t first { 0 };
            size_t count { 0 };
        };

        // What an object becomes once libplist has copied in everything it references.
        struct Shape {
            // Visiting marks an object on the path currently being walked, so meeting it again
            // means a cycle. Done means depth and nodes are final and can be reused without
            // another walk.
            enum class State : uint8_t { Unvisited, Visiting, Done };
            State state { State::Unvisited };
            // Both figures include the object itself, so a scalar has depth 1 and 1 node.
            size_t depth { 0 };
            size_t nodes { 0 };
        };

        // Where the references of a container object lie; no children for scalars or unreadable objects.
        Children childrenOf(uint64_t object) const
        {
            auto offset = objectOffset(object);
            // Objects lie before the offset table, so an offset at or past it is not followed.
            if (offset >= m_offsetTableOffset)
                return {};
            // The high half of the marker is the kind (0xA array, 0xC set, 0xD dictionary), the
            // low half the count. 0xD2 is a dictionary of two pairs and so has four references.
            auto marker = m_bytes[offset];
            auto kind = marker >> 4;
            if (kind != 0xA && kind != 0xC && kind != 0xD)
                return {};
            uint64_t count = marker & 0xF;
            size_t first = offset + 1;
            // A low half of 0xF says that the count follows as an integer object, whose own low
            // half gives its width as a power of two. The bytes AF 10 14 mean an array with a
            // one-byte count of 20, and the references begin three bytes after the object's start.
            if (count == 0xF) {
                if (first >= m_offsetTableOffset || m_bytes[first] >> 4 != 0x1)
                    return {};
                size_t width = size_t { 1 } << (m_bytes[first] & 0xF);
                if (width > 8 || first + 1 + width > m_offsetTableOffset)
                    return {};
                count = bigEndian(m_bytes.subspan(first + 1, width));
                first += 1 + width;
            }
            if (kind == 0xD) {
                // Checked before the doubling, so that a huge count cannot overflow.
                if (count > m_bytes.size())
                    return {};
                count *= 2; // keys, then values
            }
            // first is at most the table's position here, so the subtraction cannot wrap. Once
            // this passes, each reference can be read without a further bounds check.
            if (count > (m_offsetTableOffset - first) / m_referenceSize)
                return {};
            return { first, static_cast<size_t>(count) };
        }

        // libplist asserts (and so aborts the process) when it reads a dictionary key that holds a
        // NUL character, which a binary list can store.
        bool hasKeyWithNul() const
        {
            // Goes through the whole object table, not just what the root reaches.
            for (uint64_t object = 0; object < m_objectCount; ++object) {
                auto offset = objectOffset(object);
                if (offset >= m_offsetTableOffset || m_bytes[offset] >> 4 != 0xD)
                    continue;
                auto children = childrenOf(object);
                // The first half of a dictionary's references are its keys, so the second half is
                // not looked at.
                for (size_t index = 0; index < children.count / 2; ++index) {
                    auto key = bigEndian(m_bytes.subspan(children.first + index * m_referenceSize, m_referenceSize));
                    // The index must be in range before objectOffset may read the table with it.
                    if (key < m_objectCount && isStringWithNul(objectOffset(key)))
                        return true;
                }
            }
            return false;
        }

        uint64_t objectOffset(uint64_t object) const
        {
            // The object must be below m_objectCount; there is no check here.
            return bigEndian(m_bytes.subspan(m_offsetTableOffset + object * m_offsetSize, m_offsetSize));
        }

        bool isStringWithNul(uint64_t offset) const
        {
            if (offset >= m_offsetTableOffset)
                return false;
            auto kind = m_bytes[offset] >> 4;
            // Kind 0x5 stores one byte per character, kind 0x6 two. Other kinds are not text.
            if (kind != 0x5 && kind != 0x6)
                return false;
            uint64_t length = m_bytes[offset] & 0xF;
            size_t first = offset + 1;
            if (length == 0xF) {
                if (first >= m_offsetTableOffset || m_bytes[first] >> 4 != 0x1)
                    return false;
                size_t width = size_t { 1 } << (m_bytes[first] & 0xF);
                if (width > 8 || first + 1 + width > m_offsetTableOffset)
                    return false;
                length = bigEndian(m_bytes.subspan(first + 1, width));
                first += 1 + width;
            }
            // The length counts characters, so a two-byte string of length 3 covers six bytes.
            // Dividing the available space by the unit keeps the test free of overflow.
            size_t unit = kind == 0x6 ? 2 : 1;
            if (length > (m_offsetTableOffset - first) / unit)
                return false;
            for (size_t index = 0; index < length; ++index) {
                // In two-byte text only a pair of zero bytes is a NUL; the letter A is stored as
                // 00 41 and must not match.
                bool isNul = unit == 1 ? !m_bytes[first + index]
                                       : !m_bytes[first + 2 * index] && !m_bytes[first + 2 * index + 1];
                if (isNul)
                    return true;
            }
            return false;
        }

        // A depth-first walk with its own stack. Each object is walked once, but its full node
        // count is added for every reference to it, which is how libplist's copying is measured.
        // Arrays that each hold the next one twice, ending in a scalar, count 1, 3, 7, 15 nodes
        // and so on from the bottom up, so about twenty tiny objects already stand for more than a
        // million nodes.
        bool exceedsLimits(uint64_t top)
        {
            struct Frame {
                uint64_t object;
                Children children;
                size_t next { 0 };
                size_t deepestChild { 0 };
                size_t nodes { 1 };
            };
            auto isOverLimits
                = [&](size_t depth, size_t nodes) { return depth > maximumNesting || nodes > m_maximumNodes; };
            std::vector<Frame> stack;
            m_shapes[top].state = Shape::State::Visiting;
            stack.push_back({ top, childrenOf(top) });
            while (!stack.empty()) {
                // push_back and pop_back end the validity of this reference, so what is needed
                // from the frame is taken before either.
                auto& frame = stack.back();
                // All children are accounted for. A scalar has none and gets here on its first
                // round, with depth 1 and 1 node.
                if (frame.next == frame.children.count) {
                    Shape shape { Shape::State::Done, frame.deepestChild + 1, frame.nodes };
                    m_shapes[frame.object] = shape;
                    stack.pop_back();
                    if (isOverLimits(shape.depth, shape.nodes))
                        return true;
                    if (stack.empty())
                        break;
                    auto& parent = stack.back();
                    parent.deepestChild = std::max(parent.deepestChild, shape.depth);
                    parent.nodes += shape.nodes;
                    // Testing after each addition keeps both terms of every sum within the limit,
                    // so the totals cannot overflow.
                    if (isOverLimits(parent.deepestChild + 1, parent.nodes))
                        return true;
                    continue;
                }
                // The position advances before the child is pushed, so the walk resumes at the
                // next reference when the child is finished.
                auto child = bigEndian(
                    m_bytes.subspan(frame.children.first + frame.next++ * m_referenceSize, m_referenceSize));
                // libplist refuses references out of the table and cycles itself.
                if (child >= m_objectCount || m_shapes[child].state == Shape::State::Visiting)
                    continue;
                // A shared child is charged again from its recorded figures without being walked
                // again.
                if (m_shapes[child].state == Shape::State::Done) {
                    frame.deepestChild = std::max(frame.deepestChild, m_shapes[child].depth);
                    frame.nodes += m_shapes[child].nodes;
                    if (isOverLimits(frame.deepestChild + 1, frame.nodes))
                        return true;
                    continue;
                }
                m_shapes[child].state = Shape::State::Visiting;
                stack.push_back({ child, childrenOf(child) });
                // The stack length is the depth of the current path, so the walk can stop before
                // the deepest object is reached.
                if (stack.size() > maximumNesting)
                    return true;
            }
            return false;
        }

        std::span<const uint8_t> m_bytes;
        size_t m_maximumNodes;
        size_t m_offsetSize { 0 };
        size_t m_referenceSize { 0 };
        uint64_t m_offsetTableOffset { 0 };
        uint64_t m_objectCount { 0 };
        std::vector<Shape> m_shapes;
    };

    // Only the binary signature selects the object table walk; all other input is scanned for XML
    // tags.
    bool isHostile(std::span<const uint8_t> bytes)
    {
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text.starts_with("bplist00"))
            return BinaryListProbe(bytes).isHostile();
        return isNestedDeeperThanLimitInXML(text);
    }

    // Values up to INT64_MAX are returned directly. For larger bit patterns the node is printed:
    // -1 is held as 18446744073709551615, and a minus sign in the text shows that it was meant as
    // negative. Unsigned values above the range are capped at INT64_MAX, as is the result when no
    // text comes back.
    int64_t integerFromNode(plist_t node)
    {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(value);
        // libplist keeps negative numbers and unsigned ones above INT64_MAX in the same 64 bits and
        // tells them apart only when it writes them out.
        char* text = nullptr;
        uint32_t length = 0;
        plist_to_xml(node, &text, &length);
        XMLTextPointer xml(text);
        bool isNegative = xml && std::string_view(xml.get(), length).find("<integer>-") != std::string_view::npos;
        return isNegative ? static_cast<int64_t>(value) : std::numeric_limits<int64_t>::max();
    }

    // The root starts at depth 0. A null node, an unknown kind or too deep a nesting gives
    // nullopt, and one such item makes every container around it fail, so a caller never gets a
    // partial tree.
    std::optional<PropertyValue> valueFromNode(plist_t node, size_t depth)
    {
        if (!node || depth > maximumNesting)
            return std::nullopt;
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyValue(value != 0);
        }
        case PLIST_UINT:
            return PropertyValue(integerFromNode(node));
        // A UID becomes an ordinary integer, capped at INT64_MAX, so it is written back as an
        // integer and not as a UID.
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            auto maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            return PropertyValue(static_cast<int64_t>(value > maximum ? maximum : value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PropertyValue(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PropertyValue(text ? std::string(text, length) : std::string());
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // A stored date of 0 seconds and 500000 microseconds becomes 978307200.5.
            return PropertyValue(PropertyDate { secondsFrom1970To2001 + seconds + microseconds / 1e6 });
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            auto bytes = reinterpret_cast<const uint8_t*>(plist_get_data_ptr(node, &length));
            return PropertyValue(bytes ? PropertyData(bytes, bytes + length) : PropertyData());
        }
        case PLIST_ARRAY: {
            PropertyArray array;
            uint32_t count = plist_array_get_size(node);
            array.reserve(count);
            for (uint32_t index = 0; index < count; ++index) {
                // The items still belong to the array node, so they are not wrapped in an owner
                // here.
                auto item = valueFromNode(plist_array_get_item(node, index), depth + 1);
                if (!item)
                    return std::nullopt;
                array.push_back(std::move(*item));
            }
            return PropertyValue(std::move(array));
        }
        case PLIST_DICT: {
            PropertyDictionary dictionary;
            plist_dict_iter rawIterator = nullptr;
            plist_dict_new_iter(node, &rawIterator);
            // Owned at once, so that the early return for a bad item frees the iterator too.
            std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
            while (true) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, rawIterator, &rawKey, &item);
                // Each key is a fresh allocation that the caller must free, so it gets an owner
                // before the loop can leave.
                std::unique_ptr<char, MallocDeleter> key(rawKey);
                // The iterator signals its end with a null item.
                if (!item)
                    break;
                auto value = valueFromNode(item, depth + 1);
                if (!value)
                    return std::nullopt;
                // Should a key occur twice, the later value replaces the earlier one.
                dictionary.insert_or_assign(key ? std::string(key.get()) : std::string(), std::move(*value));
            }
            return PropertyValue(std::move(dictionary));
        }
        case PLIST_NONE:
            break;
        }
        return std::nullopt;
    }

    // std::visit picks the Builder overload for the type held, and the two container overloads
    // call back here for their items. The result owns the whole new tree.
    NodePointer nodeFromValue(const PropertyValue& value)
    {
        struct Builder {
            plist_t operator()(bool flag) const { return plist_new_bool(flag); }
            plist_t operator()(int64_t number) const { return plist_new_uint(static_cast<uint64_t>(number)); }
            plist_t operator()(double number) const { return plist_new_real(number); }
            plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
            plist_t operator()(const PropertyDate& date) const
            {
                double since2001 = date.secondsSince1970 - secondsFrom1970To2001;
                // Rounding down keeps the fraction positive for dates before 2001: -0.25 seconds
                // becomes -1 second and 750000 microseconds.
                double seconds = std::floor(since2001);
                auto microseconds = static_cast<int32_t>(std::lround((since2001 - seconds) * 1e6));
                // Rounding can reach a full second: a fraction of 0.9999999 gives 1000000
                // microseconds, which is carried over.
                if (microseconds >= 1000000) {
                    seconds += 1;
                    microseconds -= 1000000;
                }
                constexpr double lowest = std::numeric_limits<int32_t>::min();
                constexpr double highest = std::numeric_limits<int32_t>::max();
                // The date node takes 32-bit seconds, and casting a double outside that range is
                // undefined, so such dates move to the nearest end. The negated test also catches
                // NaN, which ends up at the lowest date.
                if (!(seconds >= lowest && seconds <= highest)) {
                    seconds = seconds > 0 ? highest : lowest;
                    microseconds = 0;
                }
                return plist_new_date(static_cast<int32_t>(seconds), microseconds);
            }
            plist_t operator()(const PropertyData& data) const
            {
                return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
            }
            plist_t operator()(const PropertyArray& array) const
            {
                plist_t node = plist_new_array();
                // Appending hands the item over to the array, so the pointer is released; keeping
                // an owner as well would free the node twice. The dictionary below works the same
                // way.
                for (auto& item : array)
                    plist_array_append_item(node, nodeFromValue(item).release());
                return node;
            }
            plist_t operator()(const PropertyDictionary& dictionary) const
            {
                plist_t node = plist_new_dict();
                for (auto& [key, item] : dictionary)
                    plist_dict_set_item(node, key.c_str(), nodeFromValue(item).release());
                return node;
            }
        };
        return NodePointer(std::visit(Builder {}, value.storage()));
    }

    void setError(std::string* errorDescription, std::string text)
    {
        if (errorDescription)
            *errorDescription = std::move(text);
    }

    std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, std::string* errorDescription)
    {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            setError(errorDescription, g_strerror(errno));
            return std::nullopt;
        }
        std::vector<uint8_t> contents;
        struct stat status { };
        // The size is only a hint for the allocation. Reading goes on until read returns 0, so a
        // file that grows meanwhile or reports size 0 is still read to its end.
        if (!fstat(file.get(), &status) && status.st_size > 0)
            contents.reserve(static_cast<size_t>(status.st_size));
        uint8_t buffer[16384];
        while (true) {
            ssize_t count = ::read(file.get(), buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                setError(errorDescription, g_strerror(errno));
                return std::nullopt;
            }
            if (!count)
                break;
            contents.insert(contents.end(), buffer, buffer + count);
        }
        return contents;
    }

    // The leading integer of a text the way NSString's integerValue reads it: whitespace, a sign,
    // digits; saturating at the ends of the range.
    int64_t integerFromText(std::string_view text)
    {
        size_t position = 0;
        auto isSpace = [](char character) {
            return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\v'
                || character == '\f';
        };
        while (position < text.size() && isSpace(text[position]))
            ++position;
        bool isNegative = false;
        // At most one sign is taken, so "+-5" has no digits after its sign and gives 0, as does
        // text without a leading number. " 42abc" gives 42.
        if (position < text.size() && (text[position] == '+' || text[position] == '-'))
            isNegative = text[position++] == '-';
        uint64_t magnitude = 0;
        // The limit is 2^63, the magnitude of INT64_MIN and one more than INT64_MAX.
        constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
        for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[position] - '0');
            if (magnitude >= limit) {
                magnitude = limit;
                while (position < text.size() && text[position] >= '0' && text[position] <= '9')
                    ++position;
                break;
            }
        }
        // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned directly.
        if (isNegative)
            return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        return magnitude >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
    }

    // Casting a double outside the int64_t range is undefined, so NaN and both ends are dealt with
    // before the cast.
    int64_t integerFromReal(double number)
    {
        if (std::isnan(number))
            return 0;
        constexpr double highest = 9223372036854775807.0; // rounds to 2^63
        // The comparison includes equality because the constant, once rounded to 2^63, no longer
        // fits int64_t itself.
        if (number >= highest)
            return std::numeric_limits<int64_t>::max();
        if (number <= -highest)
            return std::numeric_limits<int64_t>::min();
        // The cast drops the fraction towards zero: -2.7 becomes -2.
        return static_cast<int64_t>(number);
    }

}

// Booleans count as 0 or 1, and text is read by its leading digits. Dates, data, arrays and
// dictionaries give 0, which a caller cannot tell from a real zero.
int64_t PropertyValue::integerValue() const
{
    if (auto* flag = std::get_if<bool>(&m_storage))
        return *flag ? 1 : 0;
    if (auto* number = std::get_if<int64_t>(&m_storage))
        return *number;
    if (auto* number = std::get_if<double>(&m_storage))
        return integerFromReal(*number);
    if (auto* text = std::get_if<std::string>(&m_storage))
        return integerFromText(*text);
    return 0;
}

// Returns null for a missing key. The pointer refers to the value inside the dictionary and lasts
// only as long as that entry.
const PropertyValue* find(const PropertyDictionary& dictionary, const std::string& key)
{
    auto iterator = dictionary.find(key);
    return iterator == dictionary.end() ? nullptr : &iterator->second;
}

std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes, std::string* errorDescription)
{
    // The tests run in this order on purpose: libplist takes a 32-bit length, so larger input is
    // refused before the scan. All refusals share one description.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max() || isHostile(bytes)) {
        setError(errorDescription, notAPropertyListDescription);
        return std::nullopt;
    }
    plist_t rawRoot = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &rawRoot);
    NodePointer root(rawRoot);
    // A failed parse leaves the root null, and valueFromNode turns that into nullopt, so the
    // status from libplist needs no separate test. The values are copies and outlive the nodes.
    auto value = valueFromNode(rawRoot, 0);
    if (!value)
        setError(errorDescription, notAPropertyListDescription);
    return value;
}

// The description tells the two failures apart: the system's reason when the file cannot be read,
// the fixed text when its content is refused. An empty file counts as the latter.
std::optional<PropertyValue> readPropertyListFile(const std::string& path, std::string* errorDescription)
{
    auto contents = readWholeFile(path, errorDescription);
    if (!contents)
        return std::nullopt;
    return parsePropertyList(*contents, errorDescription);
}

// An unreadable file, a malformed list and a list whose root is something else all give nullopt
// alike; callers who need the reason use readPropertyListFile.
std::optional<PropertyDictionary> readPropertyListDictionary(const std::string& path)
{
    auto value = readPropertyListFile(path);
    if (!value || !value->dictionary())
        return std::nullopt;
    // dictionary() points into the local value, so the result has to be a copy.
    return *value->dictionary();
}

std::optional<PropertyDictionary> parsePropertyListDictionary(std::span<const uint8_t> bytes)
{
    auto value = parsePropertyList(bytes);
    if (!value || !value->dictionary())
        return std::nullopt;
    return *value->dictionary();
}

// The result is empty when libplist returns no text, so callers can treat an empty string as
// failure.
std::string xmlPropertyList(const PropertyValue& value)
{
    auto node = nodeFromValue(value);
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &text, &length);
    XMLTextPointer xml(text);
    return xml ? std::string(xml.get(), length) : std::string();
}

}
