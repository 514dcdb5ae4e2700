// Writes the seed corpora of the two bridge fuzzers: message streams as each side of the bridge
// sees them. Run it again after the message format changes:
//   build-fuzz/fuzz/foyer_bridge_seeds fuzz/corpus

#include "platform/web/bridge/BridgeMessage.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Foyer::MessageKind;

// One message before encoding. Nothing checks that type and text suit the kind, which lets a table
// pair a kind with a payload of the wrong shape on purpose.
struct Frame {
    MessageKind kind;
    uint16_t flags;
    // The calls and values streams count from 2 because the shell fuzzer puts its own Hello, with
    // id 1, in front of them.
    uint64_t id;
    const char* type;
    const char* text; // GVariant text form
};

// Gives the message as it travels: the header, then the payload boxed in a variant so that its
// type string travels with it. The boolean true of type "b" takes three payload bytes: the value,
// a zero separator and the letter b.
std::vector<uint8_t> encode(const Frame& frame)
{
    GError* error = nullptr;
    // The given type settles the width of plain numbers, so under "(ttu)" the text (1, 2, 0) gives
    // two 64-bit numbers and a 32-bit one. Inside <...> no type is given, and a number that isn't
    // an int32 or a double needs its own, as in <uint64 3>.
    GVariant* value = g_variant_parse(G_VARIANT_TYPE(frame.type), frame.text, nullptr, nullptr, &error);
    if (!value) {
        fprintf(stderr, "%s: %s\n", frame.text, error->message);
        exit(1);
    }
    GVariant* wrapper = g_variant_ref_sink(g_variant_new_variant(value));
    // The size is that of the boxed payload without the header; a reader finds the next message by
    // it.
    Foyer::MessageHeader header { static_cast<uint32_t>(g_variant_get_size(wrapper)), static_cast<uint16_t>(frame.kind),
        frame.flags, frame.id };
    std::vector<uint8_t> bytes(sizeof header + header.payloadSize);
    memcpy(bytes.data(), &header, sizeof header);
    g_variant_store(wrapper, bytes.data() + sizeof header);
    g_variant_unref(wrapper);
    return bytes;
}

// Joins the messages with nothing between them, as on the socket. All are encoded before the file
// is opened, so a text that fails to parse leaves the old file as it was.
void write(const std::string& path, const std::vector<uint8_t>& prefix, const std::vector<Frame>& frames)
{
    std::vector<uint8_t> bytes = prefix;
    for (auto& frame : frames) {
        auto encoded = encode(frame);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    // Replaces an existing file but creates no directory.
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
    // Both subdirectories must exist already.
    std::string shell = std::string(argv[1]) + "/fuzz_shell_bridge/";
    std::string page = std::string(argv[1]) + "/fuzz_extension_bridge/";
    // The shell fuzzer takes the first byte off its input and sends a Hello with the server's
    // token if the lowest bit is set. The page fuzzer has no such byte, so its streams start
    // directly with a header.
    const std::vector<uint8_t> withToken { 1 }, withoutToken { 0 };

    // What a web process sends the shell.
    write(shell + "calls", withToken,
        {
            { MessageKind::Log, 0, 2, "(s)", "('a line',)" },
            { MessageKind::PageDocument, 0, 3, "(tsb)", "(1, 'file:///tmp/Installer.abcde/A/index.html', true)" },
            { MessageKind::Invoke, 0, 4, "(ttuav)", "(1, 1, 6, [<b'PATH'>, <1.5>, <true>, <()>, <@mv nothing>])" },
            { MessageKind::InvokeUndefined, 0, 5, "(ttsav)", "(1, 1, 'load', [<[<b'x'>]>])" },
            { MessageKind::InvokeDefault, 0, 6, "(ttav)", "(1, 2, [<(uint64 3, true)>, <(uint64 4, uint32 1)>])" },
            { MessageKind::GetField, 0, 7, "(ttu)", "(1, 2, 0)" },
            { MessageKind::SetField, 0, 8, "(ttuv)", "(1, 2, 2, <(uint64 9, true)>)" },
            { MessageKind::JavaScriptAlert, 0, 9, "(ts)", "(1, 'hello')" },
            { MessageKind::PageGeometry, 0, 10, "(tb)", "(1, false)" },
            { MessageKind::ReleaseObjects, 0, 11, "a(tu)", "[(1, 1), (2, 4)]" },
            { MessageKind::JavaScriptConfirm, 0, 12, "(ts)", "(1, 'sure?')" },
            { MessageKind::JavaScriptPrompt, 0, 13, "(tss)", "(1, 'name?', 'default')" },
            { MessageKind::Reply, 0, 14, "b", "true" },
        });
    // With a first byte of 0 the fuzzer adds no Hello, so this stream brings its own as message 1,
    // with another message right behind it.
    write(shell + "without-token", withoutToken,
        {
            { MessageKind::Hello, 0, 1, "(s)",
                "('0000000000000000000000000000000000000000000000000000000000000000',)" },
            { MessageKind::Log, 0, 2, "(s)", "('not yet',)" },
        });
    // Values at the edges: a number too large for the default int32, hence @x, a tuple holding
    // bytes, arrays nested three deep, and a call with no arguments.
    write(shell + "values", withToken,
        {
            { MessageKind::Invoke, 0, 2, "(ttuav)",
                "(1, 1, 0, [<@x 1700000000000>, <(b'bytes',)>, <[<[<[<b''>]>]>]>])" },
            { MessageKind::InvokeDefault, 0, 3, "(ttav)", "(7, 1, [])" },
        });
    // The framing is correct and only the payload types differ from those in calls: Log, for one,
    // carries a bare "s" instead of "(s)".
    write(shell + "payload-types", withToken,
        {
            { MessageKind::Invoke, 0, 2, "b", "true" },
            { MessageKind::GetField, 0, 3, "s", "'a payload of another type'" },
            { MessageKind::Log, 0, 4, "s", "'a payload of another type'" },
        });

    // What the shell sends a web process: events, relay calls, page values asked for.
    write(page + "requests", {},
        {
            { MessageKind::DispatchEvent, 0, 1, "(ts)", "(1, 'pluginInit')" },
            { MessageKind::DispatchEvent, Foyer::DeliverWhenIdle, 2, "(ts)", "(2, 'pluginShow')" },
            { MessageKind::Notify, Foyer::DeliverWhenIdle, 3, "(tvutsavay)",
                "(1, <(uint64 5, uint32 1)>, 2, 0, '_onExtractionStart', @av [], b'')" },
            { MessageKind::Notify, Foyer::DeliverWhenIdle | Foyer::Streamed, 4, "(tvutsavay)",
                "(1, <(uint64 6, uint32 1)>, 3, 1, '_onDownloadData', [<4096.0>], b'')" },
            { MessageKind::Notify, 0, 5, "(tvutsavay)",
                "(2, <(uint64 7, uint32 1)>, 9, 0, 'parseInt', [<b'12'>, <@x 5>, <(b'\\x00\\x01',)>, <[<true>, "
                "<()>]>], b'')" },
            { MessageKind::GetScriptProperty, 0, 6, "(tts)", "(1, 1, 'length')" },
            { MessageKind::GetScriptIndex, 0, 7, "(ttu)", "(1, 1, 0)" },
            { MessageKind::ScriptObjectToString, 0, 8, "(tt)", "(1, 1)" },
            { MessageKind::ReleaseScriptObjects, 0, 9, "at", "[1, 2, 3]" },
            { MessageKind::Reply, 0, 10, "()", "()" },
        });
    // The receiver (1, 0) in the first message is the pair the page fuzzer installs as each page's
    // global. The last message has a bare string where "(ts)" is used elsewhere, so it names no
    // page.
    write(page + "callbacks", {},
        {
            { MessageKind::Notify, 0, 1, "(tvutsavay)",
                "(1, <(uint64 1, uint32 0)>, 5, 0, '_onExtractionComplete', @av [], b'')" },
            { MessageKind::Notify, 0, 2, "(tvutsavay)",
                "(1, <(uint64 7, uint32 1)>, 4, 2, '_onDownloadFailure', [<b'failed'>], b'')" },
            { MessageKind::DispatchEvent, 0, 3, "s", "'no page'" },
        });
    return 0;
}
