/*
 * Tests reading XML and binary property lists into PropertyValue, reading values as integers, and
 * writing them as XML. Helpers build the input in memory, either by wrapping a body in a minimal
 * XML document or by assembling a binary list byte by byte, and a temporary file serves the
 * functions that take a path. The fixtures hold one sample in both forms, so both results are held
 * to the same expectations. Refused input must give an empty result, in many cases with a fixed
 * error text.
 */
#include "platform/foundation/PropertyList.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace Foyer {
// Failure messages show values as the XML they would be written as.
void PrintTo(const PropertyValue& value, std::ostream* stream) { *stream << xmlPropertyList(value); }
}

namespace {

std::string plistFixture(const std::string& name) { return std::string(FOYER_FIXTURES_DIR) + "/plists/" + name; }

// A view, not a copy: `text` must outlive the span. A temporary passed here lives to the end of
// the full expression, which is long enough for a parse call within it.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

std::string xmlDocument(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

std::optional<PropertyValue> parseXMLBody(const std::string& body)
{
    return parsePropertyList(bytesOf(xmlDocument(body)));
}

// A binary list whose top object is `depth` arrays, each holding the next `references` times.
std::vector<uint8_t> nestedBinaryList(uint32_t depth, uint8_t references = 1)
{
    // Writes the most significant byte first: 0x0102 with width 4 becomes 00 00 01 02.
    auto appendBigEndian = [](std::vector<uint8_t>& bytes, uint64_t value, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    };
    std::vector<uint8_t> bytes { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    std::vector<uint32_t> offsets;
    // Object `index` is the array at that depth, with object 0 on top. For depth 2 and one
    // reference, object 0 starts at byte 8 and takes five bytes, object 1 is the single byte at
    // 13, and the offset table starts at 14.
    for (uint32_t index = 0; index < depth; ++index) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        if (index + 1 < depth) {
            // The high four bits say array and the low four give the element count, so
            // `references` must stay below 15; 15 would announce a separate count. Two references
            // give 0xA2.
            bytes.push_back(0xA0 | references);
            for (uint8_t reference = 0; reference < references; ++reference)
                appendBigEndian(bytes, index + 1, 4);
        } else
            bytes.push_back(0xA0);
    }
    uint64_t offsetTable = bytes.size();
    for (auto offset : offsets)
        appendBigEndian(bytes, offset, 4);
    // From here on the 32-byte trailer: six zero bytes, the width of an offset, the width of a
    // reference, the object count, the top object's index and the position of the offset table.
    // Both widths must match the 4 passed to appendBigEndian above.
    bytes.insert(bytes.end(), 6, 0);
    bytes.push_back(4);
    bytes.push_back(4);
    appendBigEndian(bytes, depth, 8);
    appendBigEndian(bytes, 0, 8);
    appendBigEndian(bytes, offsetTable, 8);
    return bytes;
}

// The innermost array is empty, as in nestedBinaryList, so equal depths describe equal values.
std::string nestedXMLArrays(size_t depth)
{
    std::string text;
    for (size_t level = 0; level < depth; ++level)
        text += "<array>";
    for (size_t level = 0; level < depth; ++level)
        text += "</array>";
    return xmlDocument(text);
}

// Removes its file at the end of the scope, also when a failed ASSERT leaves the test early.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "plist-test-XXXXXX").string();
        // mkstemp overwrites the X characters in place, so `pattern` is the real path only after
        // this call.
        int descriptor = mkstemp(pattern.data());
        m_path = pattern;
        if (descriptor >= 0) {
            (void)!write(descriptor, contents.data(), contents.size());
            close(descriptor);
        }
    }
    ~TemporaryFile() { std::filesystem::remove(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}

TEST(PropertyList, XMLAndBinaryFilesReadAsTheSameValue)
{
    std::string xmlError;
    std::string binaryError;
    auto xml = readPropertyListFile(plistFixture("sample.xml.plist"), &xmlError);
    auto binary = readPropertyListFile(plistFixture("sample.binary.plist"), &binaryError);
    ASSERT_TRUE(xml) << xmlError;
    ASSERT_TRUE(binary) << binaryError;
    EXPECT_EQ(*xml, *binary);

    // Equality of the two would also hold if both were misread in the same way, so each is checked
    // against literal values.
    for (auto* value : { &*xml, &*binary }) {
        auto* root = value->dictionary();
        ASSERT_TRUE(root);
        EXPECT_EQ(*find(*root, "Name"), PropertyValue("Demo"));
        EXPECT_EQ(*find(*root, "Count"), PropertyValue(int64_t { 42 }));
        EXPECT_EQ(*find(*root, "Negative"), PropertyValue(int64_t { -7 }));
        EXPECT_EQ(*find(*root, "Ratio"), PropertyValue(2.5));
        EXPECT_EQ(*find(*root, "Enabled"), PropertyValue(true));
        EXPECT_EQ(*find(*root, "Hidden"), PropertyValue(false));
        EXPECT_EQ(*find(*root, "Unicode"), PropertyValue("Gr\u00fc\u00dfe \u2713"));
        EXPECT_EQ(*find(*root, "Blob"), PropertyValue(PropertyData { 0, 1, 2, 255 }));
        EXPECT_EQ(*find(*root, "Built"), PropertyValue(PropertyDate { 1709208000 }));
        EXPECT_EQ(find(*root, "Missing"), nullptr);

        auto* extensions = find(*root, "Extensions")->array();
        ASSERT_TRUE(extensions);
        ASSERT_EQ(extensions->size(), 2u);
        EXPECT_EQ(*find(*(*extensions)[0].dictionary(), "URL"), PropertyValue("welcome.zip"));
        auto* tags = find(*(*extensions)[1].dictionary(), "Tags")->array();
        ASSERT_TRUE(tags);
        // An empty array and an empty dictionary must stay distinct.
        EXPECT_EQ(*tags, (PropertyArray { "a", PropertyArray {}, PropertyDictionary {} }));

        auto* window = find(*root, "Window")->dictionary();
        ASSERT_TRUE(window);
        EXPECT_EQ(find(*window, "Width")->integerValue(), 800);
        EXPECT_EQ(find(*window, "Height")->integerValue(), 600);
    }
}

TEST(PropertyList, DatesCountFrom1970)
{
    struct Case {
        const char* text;
        double secondsSince1970;
    };
    // 2001-01-01 is 11323 days after 1970-01-01, and 11323 * 86400 = 978307200. The 1999 case lies
    // before 2001, where the format's own count starts, so its offset from there is negative; the
    // last case is a leap day.
    for (auto [text, expected] : std::initializer_list<Case> {
             { "1970-01-01T00:00:00Z", 0 },
             { "2001-01-01T00:00:00Z", 978307200 },
             { "1999-12-31T23:59:59Z", 946684799 },
             { "2024-02-29T12:00:00Z", 1709208000 },
         }) {
        auto value = parseXMLBody(std::string("<date>") + text + "</date>");
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, PropertyValue(PropertyDate { expected })) << text;
    }

    // Binary lists keep fractions of a second: here 2001-01-01T00:00:00.25Z.
    std::vector<uint8_t> binary { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0, 8 };
    binary.insert(binary.end(), 6, 0);
    // The same trailer layout as in nestedBinaryList, here with widths of one byte.
    for (uint8_t byte : { 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17 })
        binary.push_back(byte);
    auto value = parsePropertyList(binary);
    ASSERT_TRUE(value);
    // The binary form counts from 2001, so reading it has to add 978307200 to the stored 0.25.
    EXPECT_EQ(*value, PropertyValue(PropertyDate { 978307200.25 }));
}

TEST(PropertyList, IntegersBeyondTheSignedRange)
{
    struct Case {
        const char* text;
        int64_t expected;
    };
    // Values above the signed maximum are clamped, not wrapped: the bits of 18446744073709551615
    // would otherwise read as -1.
    for (auto [text, expected] : std::initializer_list<Case> {
             { "9223372036854775807", std::numeric_limits<int64_t>::max() },
             { "-9223372036854775808", std::numeric_limits<int64_t>::min() },
             { "-1", -1 },
             { "9223372036854775808", std::numeric_limits<int64_t>::max() },
             { "18446744073709551615", std::numeric_limits<int64_t>::max() },
         }) {
        auto value = parseXMLBody(std::string("<integer>") + text + "</integer>");
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, PropertyValue(expected)) << text;
    }
}

TEST(PropertyList, RefusesWhatIsNoPropertyList)
{
    // The last two begin like a binary list, so a check of the first bytes alone would not refuse
    // them.
    for (std::string text : { std::string(), std::string("hello, world"), std::string("<html><body>hi</body></html>"),
             std::string("bplist00"), std::string("bplist00\xff\xff\xff\xff", 12) }) {
        std::string error;
        EXPECT_FALSE(parsePropertyList(bytesOf(text), &error)) << text;
        EXPECT_EQ(error, "not a property list") << text;
        EXPECT_FALSE(parsePropertyListDictionary(bytesOf(text))) << text;
    }

    // This file can be read, so the error has to come from parsing and not from the file system.
    TemporaryFile garbage("this is plain text, not a list\n");
    std::string error;
    EXPECT_FALSE(readPropertyListFile(garbage.path(), &error));
    EXPECT_EQ(error, "not a property list");
}

TEST(PropertyList, ReadErrorsDescribeTheFailure)
{
    std::string error;
    EXPECT_FALSE(readPropertyListFile("/nonexistent/directory/Info.plist", &error));
    // This text and "Is a directory" below are the system's own messages for ENOENT and EISDIR.
    EXPECT_EQ(error, "No such file or directory");

    error.clear();
    EXPECT_FALSE(readPropertyListFile(std::string(FOYER_FIXTURES_DIR) + "/plists", &error));
    EXPECT_EQ(error, "Is a directory");

    EXPECT_FALSE(readPropertyListDictionary("/nonexistent/directory/Info.plist"));
}

TEST(PropertyList, DictionaryReadersWantADictionaryAtTheTop)
{
    TemporaryFile array(xmlDocument("<array><string>a</string></array>"));
    // Shows that the file itself is valid, so the refusal that follows is due only to the array at
    // the top.
    EXPECT_TRUE(readPropertyListFile(array.path()));
    EXPECT_FALSE(readPropertyListDictionary(array.path()));
    EXPECT_FALSE(parsePropertyListDictionary(bytesOf(xmlDocument("<string>a</string>"))));

    auto dictionary = readPropertyListDictionary(plistFixture("sample.binary.plist"));
    ASSERT_TRUE(dictionary);
    // The eleven top-level keys are the ones looked up in the first test, from Name to Window,
    // without Missing.
    EXPECT_EQ(dictionary->size(), 11u);
}

// libplist recurses over nested containers and copies shared ones; a hostile list must be refused,
// not crash the shell or exhaust its memory.
TEST(PropertyList, RefusesHostileShapesInsteadOfCrashing)
{
    std::string error;
    EXPECT_FALSE(parsePropertyList(bytesOf(nestedXMLArrays(300000)), &error));
    EXPECT_EQ(error, "not a property list");

    auto binary = nestedBinaryList(300000);
    // The same text is expected again, so a leftover from the XML case would satisfy the check.
    error.clear();
    EXPECT_FALSE(parsePropertyList(binary, &error));
    EXPECT_EQ(error, "not a property list");

    // 40 levels that each hold the next twice: a few hundred bytes that libplist would copy out
    // into 2^40 nodes.
    error.clear();
    EXPECT_FALSE(parsePropertyList(nestedBinaryList(40, 2), &error));
    EXPECT_EQ(error, "not a property list");
    // Shared objects are not refused as such: 8 levels with two references each expand to 2^8 - 1
    // = 255 arrays.
    auto modestSharing = parsePropertyList(nestedBinaryList(8, 2));
    ASSERT_TRUE(modestSharing);
    EXPECT_EQ(modestSharing->array()->size(), 2u);

    // Ordinary depths still parse, in both forms.
    auto shallowXML = parsePropertyList(bytesOf(nestedXMLArrays(64)));
    auto shallowBinary = parsePropertyList(nestedBinaryList(64));
    ASSERT_TRUE(shallowXML);
    ASSERT_TRUE(shallowBinary);
    // Guards the limit from the other side: 64 levels must pass, and both forms must give the same
    // tree.
    EXPECT_EQ(*shallowXML, *shallowBinary);
}

TEST(PropertyList, IntegerValueReadsNumbersStringsAndFlags)
{
    constexpr auto maximum = std::numeric_limits<int64_t>::max();
    constexpr auto minimum = std::numeric_limits<int64_t>::min();
    struct Case {
        PropertyValue value;
        int64_t expected;
    };
    // Reals are cut toward zero, so -800.7 gives -800; NaN gives 0 and values out of range are
    // clamped. Strings may start with white space and one sign, then count up to the first
    // character that is no digit: "12abc" gives 12, "0x10" stops at the x and gives 0, and "- 5"
    // gives 0 because no digit follows the sign. Dates, data and containers give 0.
    std::vector<Case> cases {
        { int64_t { 42 }, 42 },
        { int64_t { -42 }, -42 },
        { 800.7, 800 },
        { -800.7, -800 },
        { 0.99, 0 },
        { std::nan(""), 0 },
        { 1e300, maximum },
        { -1e300, minimum },
        { true, 1 },
        { false, 0 },
        { "800", 800 },
        { " 600", 600 },
        { "\n\t 12abc", 12 },
        { "800.7", 800 },
        { "+7", 7 },
        { "-42", -42 },
        { "abc", 0 },
        { "", 0 },
        { "- 5", 0 },
        { "0x10", 0 },
        { "99999999999999999999", maximum },
        { "-99999999999999999999", minimum },
        { "-9223372036854775808", minimum },
        { PropertyDate { 1000 }, 0 },
        { PropertyData { 1, 2 }, 0 },
        { PropertyArray { int64_t { 3 } }, 0 },
        { PropertyDictionary {}, 0 },
    };
    // The index names the failing row, as several rows expect the same number.
    for (size_t index = 0; index < cases.size(); ++index)
        EXPECT_EQ(cases[index].value.integerValue(), cases[index].expected) << "case " << index;
}

TEST(PropertyList, XMLWritingRoundTrips)
{
    // Holds the cases a writer can easily lose: markup characters, the largest integer, a date
    // before 2001, a zero byte in data, and empty and nested containers.
    PropertyValue value = PropertyDictionary {
        { "Text", "a < b & c > d" },
        { "Negative", int64_t { -5 } },
        { "Largest", std::numeric_limits<int64_t>::max() },
        { "Real", 1.25 },
        { "Flag", true },
        { "Before2001", PropertyDate { 946684799 } },
        { "Data", PropertyData { 0, 255, 10 } },
        { "List", PropertyArray { "x", int64_t { 1 }, PropertyArray {}, PropertyDictionary { { "k", "v" } } } },
    };
    auto xml = xmlPropertyList(value);
    // The text is checked on its own because a writer and reader with the same mistake would still
    // pass the round trip.
    EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("a &lt; b &amp; c &gt; d"), std::string::npos) << xml;

    std::string error;
    auto parsed = parsePropertyList(bytesOf(xml), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, value);
}
