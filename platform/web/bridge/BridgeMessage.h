#pragma once

// The bridge between the shell and its web process extension: one message format, both ways.
// A message is a 16-byte header and a serialised GVariant of type "v". The header keeps the
// payload 8-aligned, as GVariant wants it.

#include "platform/foundation/GLibPointers.h"
#include "platform/web/bridge/WireFormat.h"
#include <cstdint>
#include <glib.h>
#include <memory>

namespace Foyer {

enum class MessageKind : uint16_t {
    Reply = 1,
    ErrorReply,

    // Extension to shell. Each kind's payload and reply are declared in Messages.h.
    Hello, // the handshake
    PageDocument, // a page's new main-frame document
    Invoke, // a shell object's method
    InvokeUndefined, // a method the object's class lacks
    InvokeDefault, // the object called as a function
    GetField,
    SetField,
    ReleaseObjects, // what the page's wrappers no longer stand for; no reply
    Log, // one log line; no reply
    JavaScriptAlert,
    JavaScriptConfirm,
    JavaScriptPrompt,
    PageGeometry, // the page moves, resizes or asks for its window's frame
    WindowClose, // window.close(), which the shell refuses
    ConsoleMessage, // one console message of any document of the page; no reply
    DocumentLoaded, // the document's load event has run its listeners; no reply

    // Shell to extension.
    DispatchEvent,
    Notify, // a shell object's notice for the page
    GetScriptProperty, // of a page value the shell holds
    GetScriptIndex,
    ScriptObjectToString,
    AwaitFrame, // replied to once the page has rendered a frame
    ReleaseScriptObjects, // page values the shell no longer holds; no reply
};
constexpr MessageKind lastMessageKind = MessageKind::ReleaseScriptObjects;

enum MessageFlags : uint16_t {
    // A notification: held back until the page's script has returned to its event loop. Its reply
    // (b) says whether the page heard it; a stopped download's notices are dropped unheard. On an
    // event or a frame request: held back the same way, since no call of the process asked for it.
    DeliverWhenIdle = 1 << 0,
    // A data notice: replied to as its delivery begins, so the sender can bound how many a page
    // has in hand without waiting for each.
    Streamed = 1 << 1,
    // The extension's call keeps the shell's event loop running (child processes, dialogs).
    KeepsEventLoopRunning = 1 << 2,
    // On the extension's Hello: it can take the shared rings. On the Hello's reply: the rings'
    // file comes with it, and every later message goes through them.
    SharesMemory = 1 << 3,
};

struct MessageHeader {
    uint32_t payloadSize;
    uint16_t kind;
    uint16_t flags;
    uint64_t id;
};
static_assert(sizeof(MessageHeader) == 16);

constexpr uint32_t maximumPayloadSize = 256u * 1024 * 1024;

// A message's payload: one value in GVariant's serialised form, with its type. A payload read off
// the socket keeps the bytes it came in, and is made a GVariant only when a reader asks for one:
// the calls that cross most often are read by hand (WireFormat.h).
class MessagePayload {
public:
    // The unit value "()".
    MessagePayload();
    explicit MessagePayload(GVariantPtr);
    // The value is the first `size` bytes of `buffer` (g_malloc'd, so 8-aligned); `type`, a
    // definite type string, lies in the buffer too, or is static.
    MessagePayload(void* buffer, size_t size, std::string_view type);
    MessagePayload(MessagePayload&&) noexcept = default;
    MessagePayload& operator=(MessagePayload&&) noexcept = default;

    WireBytes bytes() const { return m_bytes; }
    std::string_view type() const { return m_type; }
    bool isOfType(std::string_view definiteType) const { return m_type == definiteType; }
    // The value as a GVariant, made once, on the first call; it owns the bytes from then on.
    GVariant* get() const;

private:
    mutable std::unique_ptr<void, GFreeDeleter> m_buffer;
    mutable GVariantPtr m_variant;
    WireBytes m_bytes;
    std::string_view m_type;
};

struct Message {
    MessageKind kind;
    uint16_t flags;
    uint64_t id;
    MessagePayload payload; // the "v"'s contents
};

// Script values on the wire, told apart by their GVariant type:
//   ()     null       mv  undefined   b    boolean          d    number
//   ay     string (UTF-8)           x    date (ms since 1970)
//   (ay)   byte data                av   list
//   (tu)   shell object: handle, class index
//   (tb)   page value held by the shell: handle, whether it is a function
namespace WireType {
    constexpr const char* null = "()";
    constexpr const char* undefined = "mv";
    constexpr const char* boolean = "b";
    constexpr const char* number = "d";
    constexpr const char* string = "ay";
    constexpr const char* date = "x";
    constexpr const char* bytes = "(ay)";
    constexpr const char* list = "av";
    constexpr const char* shellObject = "(tu)";
    constexpr const char* scriptObject = "(tb)";
    // The two handle tuples' size: a handle and a class index or a flag, padded to 8.
    constexpr size_t handleTupleSize = 16;
    // How deep lists from the other side are read; deeper ones are null, as GLib reads them.
    constexpr unsigned maximumReadDepth = 64;
}

inline GVariant* newWireString(const char* data, size_t length)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, 1);
}

// A GVariant over what `writer` wrote, a value of type `type` (one complete type string).
inline GVariant* newVariantFrom(std::string_view type, const WireWriter& writer)
{
    auto& bytes = writer.bytes();
    void* data = g_memdup2(bytes.data(), bytes.size());
    return g_variant_new_from_data(
        reinterpret_cast<const GVariantType*>(type.data()), data, bytes.size(), FALSE, g_free, data);
}

// A payload's serialised bytes, for the readers of WireFormat.h. A payload read off the socket is
// serialised already: this copies nothing.
inline WireBytes wireBytesOf(GVariant* value)
{
    auto* data = static_cast<const uint8_t*>(g_variant_get_data(value));
    return data ? WireBytes(data, g_variant_get_size(value)) : WireBytes();
}

}
