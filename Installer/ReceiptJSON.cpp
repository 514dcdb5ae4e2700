/*
 * Turns JSON text into a tree of Value objects and looks members up in it. parse() runs one Parser
 * over the text; parseValue() picks a branch by the first character and is called again for nested
 * values by parseArray() and parseObject(). The parsing methods share one cursor, m_at, and one
 * error slot, m_error. A method that fails returns nothing, its callers return nothing in turn,
 * and document() builds the reason from the first error and the cursor's place.
 */
#include "Installer/ReceiptJSON.h"

#include <cmath>
#include <cstdlib>
#include <glib.h>

namespace Foyer::ReceiptJSON {

// The map compares with std::less<>, so the name is looked up without building a std::string. The
// pointer leads into the shared object, so it holds only while that object lives and keeps the
// member.
const Value* Value::member(std::string_view name) const
{
    auto* members = object();
    if (!members)
        return nullptr;
    auto found = members->find(name);
    return found == members->end() ? nullptr : &found->second;
}

namespace {

    // Deep enough for any receipt; a file nested deeper is no receipt.
    constexpr int maximumDepth = 32;

    void appendUTF8(std::string& out, uint32_t code)
    {
        char bytes[8];
        out.append(bytes, static_cast<size_t>(g_unichar_to_utf8(static_cast<gunichar>(code), bytes)));
    }

    class Parser {
    public:
        explicit Parser(std::string_view text)
            : m_text(text)
        {
        }

        // The error slot, not the value, decides the outcome: for "1 2" parseValue() succeeds with
        // 1, then the text left over sets m_error and the value is dropped.
        std::optional<Value> document(std::string* reason)
        {
            auto value = parseValue(0);
            skipSpace();
            if (value && m_at != m_text.size())
                fail("text after the value");
            if (!m_error.empty()) {
                if (reason)
                    *reason = m_error + " at byte " + std::to_string(m_at);
                return std::nullopt;
            }
            return value;
        }

    private:
        // The first reason is kept, being the one nearest the cause. The empty result lets a
        // caller write `return fail(...)`; parseString() returns another type, so it calls this
        // for its effect alone.
        std::optional<Value> fail(std::string why)
        {
            if (m_error.empty())
                m_error = std::move(why);
            return std::nullopt;
        }

        void skipSpace()
        {
            while (m_at < m_text.size()
                && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' || m_text[m_at] == '\t'))
                ++m_at;
        }

        // Moves the cursor only on a match. Near the end substr() yields a shorter piece, which
        // compares unequal; m_at must not pass the end, or substr() would throw.
        bool take(std::string_view word)
        {
            if (m_text.substr(m_at, word.size()) != word)
                return false;
            m_at += word.size();
            return true;
        }

        std::optional<Value> parseValue(int depth)
        {
            // The outermost value has depth 0, so one at depth 32 is still read and one at 33 is
            // refused. The limit bounds the recursion, and with it the stack a hostile or broken
            // file can use.
            if (depth > maximumDepth)
                return fail("nested too deeply");
            skipSpace();
            if (m_at >= m_text.size())
                return fail("a value is missing");
            char c = m_text[m_at];
            if (c == '{')
                return parseObject(depth);
            if (c == '[')
                return parseArray(depth);
            if (c == '"') {
                auto text = parseString();
                return text ? std::optional(Value { std::move(*text) }) : std::nullopt;
            }
            if (take("true"))
                return Value { true };
            if (take("false"))
                return Value { false };
            if (take("null"))
                return Value { nullptr };
            // What starts no other kind ends up here, so a stray letter, or the ] after a trailing
            // comma, fails as "not a value".
            return parseNumber();
        }

        std::optional<Value> parseNumber()
        {
            size_t start = m_at;
            // Gathers the run of characters a number may hold without checking their order;
            // strtod() judges that below.
            auto isNumberCharacter = [](char c) {
                return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            };
            while (m_at < m_text.size() && isNumberCharacter(m_text[m_at]))
                ++m_at;
            // strtod() needs a terminating NUL, which a string_view does not promise, hence the
            // copy.
            std::string digits(m_text.substr(start, m_at - start));
            char* end = nullptr;
            double number = digits.empty() ? 0 : std::strtod(digits.c_str(), &end);
            // For "1-2" strtod() stops at the second sign, so *end is not NUL and the text is
            // refused. "1e999" overflows to infinity and is refused by isfinite().
            if (digits.empty() || *end || !std::isfinite(number))
                return fail("not a value");
            return Value { number };
        }

        // Reads four hex digits, shifting the earlier ones up by four bits each time: "00e9" goes
        // 0, 0, 0xE, 0xE9. It sets no error itself, since the caller knows what a failure means.
        std::optional<uint32_t> hexQuad()
        {
            if (m_at + 4 > m_text.size())
                return std::nullopt;
            uint32_t code = 0;
            for (int index = 0; index < 4; ++index) {
                char c = m_text[m_at++];
                code <<= 4;
                if (c >= '0' && c <= '9')
                    code |= static_cast<uint32_t>(c - '0');
                else if (c >= 'a' && c <= 'f')
                    code |= static_cast<uint32_t>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    code |= static_cast<uint32_t>(c - 'A' + 10);
                else
                    return std::nullopt;
            }
            return code;
        }

        std::optional<std::string> parseString()
        {
            // Steps over the opening quote, which the caller has already seen.
            ++m_at;
            std::string out;
            while (m_at < m_text.size()) {
                char c = m_text[m_at++];
                if (c == '"')
                    return out;
                // Where char is signed, the bytes of a UTF-8 sequence are negative; without the
                // cast they would count as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    fail("a control character in a string");
                    return std::nullopt;
                }
                if (c != '\\') {
                    out += c;
                    continue;
                }
                // A backslash as the last byte leaves the loop and is reported as an unterminated
                // string.
                if (m_at >= m_text.size())
                    break;
                char escape = m_text[m_at++];
                switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto code = hexQuad();
                    if (!code) {
                        fail("a bad \\u escape");
                        return std::nullopt;
                    }
                    if (*code >= 0xD800 && *code < 0xDC00 && m_text.substr(m_at, 2) == "\\u") {
                        size_t back = m_at;
                        m_at += 2;
                        auto low = hexQuad();
                        if (low && *low >= 0xDC00 && *low < 0xE000) {
                            appendUTF8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
                            break;
                        }
                        // No low surrogate followed, so the cursor returns to just after the high
                        // one, and the error below names that place.
                        m_at = back;
                    }
                    // A lone low surrogate from 0xDC80 stands for the byte that was not UTF-8.
                    if (*code >= 0xDC80 && *code < 0xDD00)
                        out += static_cast<char>(*code - 0xDC00);
                    else if (*code >= 0xD800 && *code < 0xE000) {
                        // What gets here is 0xD800 to 0xDC7F or 0xDD00 to 0xDFFF, which stand for
                        // neither a byte nor a character.
                        fail("a lone surrogate");
                        return std::nullopt;
                    } else
                        appendUTF8(out, *code);
                    break;
                }
                default:
                    fail("a bad escape");
                    return std::nullopt;
                }
            }
            fail("an unterminated string");
            return std::nullopt;
        }

        // The cursor is on the bracket when this is called. An empty array is settled before the
        // loop, so within the loop an element must follow each comma.
        std::optional<Value> parseArray(int depth)
        {
            ++m_at;
            auto array = std::make_shared<Array>();
            skipSpace();
            if (take("]"))
                return Value { array };
            while (true) {
                auto element = parseValue(depth + 1);
                if (!element)
                    return std::nullopt;
                array->push_back(std::move(*element));
                skipSpace();
                if (take("]"))
                    return Value { array };
                if (!take(","))
                    return fail("a comma or ] is missing");
            }
        }

        // Works like parseArray(), with a quoted name and a colon before each value. When a name
        // comes twice, the later value overwrites the earlier one.
        std::optional<Value> parseObject(int depth)
        {
            ++m_at;
            auto object = std::make_shared<Object>();
            skipSpace();
            if (take("}"))
                return Value { object };
            while (true) {
                skipSpace();
                if (m_at >= m_text.size() || m_text[m_at] != '"')
                    return fail("a member name is missing");
                auto name = parseString();
                if (!name)
                    return std::nullopt;
                skipSpace();
                if (!take(":"))
                    return fail("a colon is missing");
                auto member = parseValue(depth + 1);
                if (!member)
                    return std::nullopt;
                (*object)[*name] = std::move(*member);
                skipSpace();
                if (take("}"))
                    return Value { object };
                if (!take(","))
                    return fail("a comma or } is missing");
            }
        }

        std::string_view m_text;
        size_t m_at { 0 };
        std::string m_error;
    };

}

// Each call has a Parser of its own, so no cursor or error carries over from one text to the next.
std::optional<Value> parse(std::string_view text, std::string* reason) { return Parser(text).document(reason); }

}
