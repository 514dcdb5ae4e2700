// Writes the seed corpora of the two bridge fuzzers: message streams as each side of the bridge
// sees them. Run it again after the message format changes:
//   build-fuzz/fuzz/foyer_bridge_seeds fuzz/corpus

#include "platform/web/bridge/Messages.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Foyer::MessageKind;
namespace Messages = Foyer::Messages;

// One message of a stream before it is serialised. The strings are borrowed, not copied, so they
// must outlive the frame, as the literals used here do. The type is kept apart from the kind so
// that a seed can pair a kind with a payload that does not belong to it.
struct Frame {
    MessageKind kind;
    uint16_t flags;
    uint64_t id;
    const char* type;
    const char* text; // GVariant text form
};

// A message of its kind's own payload type.
template <typename Message> Frame frame(uint16_t flags, uint64_t id, const char* text)
{
    // The text is not checked against the type here; encode() does that at run time. The type also
    // decides the widths of plain numbers in the text, and it must end in a NUL because encode()
    // reads it as a C string.
    return { Message::kind, flags, id, Message::type.data(), text };
}

// Returns the header followed directly by the payload, so encoded frames can be joined end to end
// and each payloadSize leads to the next header.
std::vector<uint8_t> encode(const Frame& frame)
{
    GError* error = nullptr;
    // With no end pointer given, text left over after the value is an error too, so a seed that no
    // longer fits its message type stops the program.
    GVariant* value = g_variant_parse(G_VARIANT_TYPE(frame.type), frame.text, nullptr, nullptr, &error);
    if (!value) {
        fprintf(stderr, "%s: %s\n", frame.text, error->message);
        exit(1);
    }
    // Boxing the value in a variant stores its type string with it, so a payload of an unexpected
    // type is still well-formed data. For "b" and "true" the payload is 3 bytes: the value 1, a
    // zero separator and the letter b.
    auto wrapper = Foyer::adoptVariant(g_variant_new_variant(value));
    Foyer::MessageHeader header { static_cast<uint32_t>(g_variant_get_size(wrapper.get())),
        static_cast<uint16_t>(frame.kind), frame.flags, frame.id };
    std::vector<uint8_t> bytes(sizeof header + header.payloadSize);
    // Header and payload are both in the byte order of the machine that runs this.
    memcpy(bytes.data(), &header, sizeof header);
    g_variant_store(wrapper.get(), bytes.data() + sizeof header);
    return bytes;
}

// Every frame is encoded before the file is opened, so a frame that does not parse leaves an
// existing file of that name as it was. Streams written earlier in the run stay.
void write(const std::string& path, const std::vector<uint8_t>& prefix, const std::vector<Frame>& frames)
{
    std::vector<uint8_t> bytes = prefix;
    for (auto& frame : frames) {
        auto encoded = encode(frame);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    // This creates or replaces the file but not its directory: both corpus subdirectories must
    // already exist.
    FILE* file = fopen(path.c_str(), "wb");
    if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
        return 2;
    }
    std::string shell = std::string(argv[1]) + "/fuzz_shell_bridge/";
    std::string page = std::string(argv[1]) + "/fuzz_extension_bridge/";
    // Streams for the shell start with this one byte, ahead of the first header. Streams for the
    // page pass an empty prefix and start at a header.
    const std::vector<uint8_t> withToken { 1 }, withoutToken { 0 };

    // What a web process sends the shell.
    write(shell + "calls", withToken,
        {
            frame<Messages::Log>(0, 2, "('a line',)"),
            frame<Messages::PageDocument>(0, 3, "(1, 'file:///tmp/Installer.abcde/A/index.html', true)"),
            frame<Messages::Invoke>(0, 4, "(1, 1, 6, [<b'PATH'>, <1.5>, <true>, <()>, <@mv nothing>])"),
            frame<Messages::InvokeUndefined>(0, 5, "(1, 1, 'load', [<[<b'x'>]>])"),
            frame<Messages::InvokeDefault>(0, 6, "(1, 2, [<(uint64 3, true)>, <(uint64 4, uint32 1)>])"),
            frame<Messages::GetField>(0, 7, "(1, 2, 0)"),
            frame<Messages::SetField>(0, 8, "(1, 2, 2, <(uint64 9, true)>)"),
            frame<Messages::JavaScriptAlert>(0, 9, "(1, 'hello')"),
            frame<Messages::PageGeometry>(0, 10, "(1, false)"),
            frame<Messages::ReleaseObjects>(0, 11, "[(1, 1), (2, 4)]"),
            frame<Messages::JavaScriptConfirm>(0, 12, "(1, 'sure?')"),
            frame<Messages::JavaScriptPrompt>(0, 13, "(1, 'name?', 'default')"),
            { MessageKind::Reply, 0, 14, "b", "true" },
        });
    write(shell + "without-token", withoutToken,
        {
            frame<Messages::Hello>(0, 1, "('0000000000000000000000000000000000000000000000000000000000000000',)"),
            frame<Messages::Log>(0, 2, "('not yet',)"),
        });
    // Argument shapes at the edges: variants nested three arrays deep around an empty byte string,
    // and a call with no arguments.
    write(shell + "values", withToken,
        {
            frame<Messages::Invoke>(0, 2, "(1, 1, 0, [<@x 1700000000000>, <(b'bytes',)>, <[<[<[<b''>]>]>]>])"),
            frame<Messages::InvokeDefault>(0, 3, "(7, 1, [])"),
        });
    // Built without frame(), which would have filled in the type that belongs to each kind.
    write(shell + "payload-types", withToken,
        {
            { MessageKind::Invoke, 0, 2, "b", "true" },
            { MessageKind::GetField, 0, 3, "s", "'a payload of another type'" },
            { MessageKind::Log, 0, 4, "s", "'a payload of another type'" },
        });

    // What the shell sends a web process: events, relay calls, page values asked for.
    write(page + "requests", {},
        {
            frame<Messages::DispatchEvent>(0, 1, "(1, 'pluginInit')"),
            frame<Messages::DispatchEvent>(Foyer::DeliverWhenIdle, 2, "(2, 'pluginShow')"),
            frame<Messages::Notify>(
                Foyer::DeliverWhenIdle, 3, "(1, <(uint64 5, uint32 1)>, 2, 0, '_onExtractionStart', @av [], b'')"),
            frame<Messages::Notify>(Foyer::DeliverWhenIdle | Foyer::Streamed, 4,
                "(1, <(uint64 6, uint32 1)>, 3, 1, '_onDownloadData', [<4096.0>], b'')"),
            frame<Messages::Notify>(0, 5,
                "(2, <(uint64 7, uint32 1)>, 9, 0, 'parseInt', [<b'12'>, <@x 5>, <(b'\\x00\\x01',)>, <[<true>, "
                "<()>]>], b'')"),
            frame<Messages::GetScriptProperty>(0, 6, "(1, 1, 'length')"),
            frame<Messages::GetScriptIndex>(0, 7, "(1, 1, 0)"),
            frame<Messages::ScriptObjectToString>(0, 8, "(1, 1)"),
            frame<Messages::ReleaseScriptObjects>(0, 9, "[1, 2, 3]"),
            { MessageKind::Reply, 0, 10, "()", "()" },
        });
    // The mismatched payload comes last, after two messages that have their proper types.
    write(page + "callbacks", {},
        {
            frame<Messages::Notify>(0, 1, "(1, <(uint64 1, uint32 0)>, 5, 0, '_onExtractionComplete', @av [], b'')"),
            frame<Messages::Notify>(
                0, 2, "(1, <(uint64 7, uint32 1)>, 4, 2, '_onDownloadFailure', [<b'failed'>], b'')"),
            { MessageKind::DispatchEvent, 0, 3, "s", "'no page'" },
        });
    // Handles no page was ever given, after its events: the shell's objects and the page's own.
    write(page + "handle-out-of-range", {},
        {
            frame<Messages::DispatchEvent>(0, 1, "(1, 'pluginInit')"),
            frame<Messages::DispatchEvent>(Foyer::DeliverWhenIdle, 2, "(1, 'pluginShow')"),
            frame<Messages::Notify>(Foyer::DeliverWhenIdle, 3,
                "(1, <(uint64 18446744073709551613, uint32 1)>, 2, 0, '_onExtractionStart', @av [], b'')"),
            frame<Messages::GetScriptProperty>(0, 4, "(1, 18446744073709551615, 'length')"),
            frame<Messages::ScriptObjectToString>(0, 5, "(1, 0)"),
        });
    return 0;
}
