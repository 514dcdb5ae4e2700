#pragma once

// Every message of the bridge, declared once: its kind, its payload's GVariant type, its fields,
// and how it is written and read. Both sides use these and nothing else to frame a payload, so
// the two cannot drift apart.
//
// Readers return none when the payload is not of the message's type; within that type they read
// as GLib does (malformed framing gives defaults). Strings, byte strings and argument lists read
// are borrowed from the payload and live as long as it does; values within it are owned. What
// write() returns is floating, as BridgeConnection's senders take it.

#include "platform/web/bridge/BridgeMessage.h"
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Foyer::Messages {

// Page, then its text: "(ts)".
template <MessageKind messageKind> struct PageText {
    static constexpr MessageKind kind = messageKind;
    static constexpr std::string_view type = "(ts)";
    uint64_t page { 0 };
    std::string_view text;

    GVariant* write() const;
    static std::optional<PageText> read(const MessagePayload&);
};

// Nothing but the page: "(t)".
template <MessageKind messageKind> struct PageOnly {
    static constexpr MessageKind kind = messageKind;
    static constexpr std::string_view type = "(t)";
    uint64_t page { 0 };

    GVariant* write() const;
    static std::optional<PageOnly> read(const MessagePayload&);
};

// A page, an object (shell or script) and an index (a field, an element): "(ttu)".
template <MessageKind messageKind> struct PageObjectIndex {
    static constexpr MessageKind kind = messageKind;
    static constexpr std::string_view type = "(ttu)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    uint32_t index { 0 };

    GVariant* write() const;
    static std::optional<PageObjectIndex> read(const MessagePayload&);
};

// A boolean answer: "b".
struct BooleanReply {
    static constexpr std::string_view type = "b";
    bool value { false };

    GVariant* write() const;
    static std::optional<BooleanReply> read(const MessagePayload&);
};

// Extension to shell.

// The extension shows the shell's token.
struct Hello {
    static constexpr MessageKind kind = MessageKind::Hello;
    static constexpr std::string_view type = "(s)";
    std::string_view token;

    GVariant* write() const;
    static std::optional<Hello> read(const MessagePayload&);
};

// The classes pages can meet, by class index: each with its methods and visible fields under the
// index that names them on the wire, and the relay functions its notices call, as scripts a page
// with the `installer` global evaluates.
struct HelloReply {
    static constexpr std::string_view type = "a(sa(subb)a(sub)bas)";
    struct Method {
        std::string_view name;
        uint32_t index { 0 };
        bool keepsEventLoopRunning { false };
        bool silencesNotices { false };
    };
    struct Field {
        std::string_view name;
        uint32_t index { 0 };
        bool isSettable { false };
    };
    struct Class {
        std::string_view name;
        std::vector<Method> methods;
        std::vector<Field> fields;
        bool answersDefaultMethod { false };
        std::vector<std::string_view> relayScripts;
    };
    std::vector<Class> classes;

    GVariant* write() const;
    static std::optional<HelloReply> read(const MessagePayload&);
};

// A page's new main-frame document, and whether the extension gives it the `installer` global.
struct PageDocument {
    static constexpr MessageKind kind = MessageKind::PageDocument;
    static constexpr std::string_view type = "(tsb)";
    uint64_t page { 0 };
    std::string_view uri;
    bool wantsGlobal { false };

    GVariant* write() const;
    static std::optional<PageDocument> read(const MessagePayload&);
};

// The global (a shell object, or null for a document without one), the frame name, and the first
// handle the document's calls are sent under.
struct PageDocumentReply {
    static constexpr std::string_view type = "(vst)";
    GVariantPtr global;
    std::string_view frameName;
    uint64_t firstHandle { 0 };

    GVariant* write() const;
    static std::optional<PageDocumentReply> read(const MessagePayload&);
};

// A method of a shell object, by index, with the page's arguments. The commonest message of all:
// written and read by hand, its arguments borrowed as the "av"'s serialised bytes. Its reply is
// the result, or a SilencingInvokeReply for a method that silences notices.
struct Invoke {
    static constexpr MessageKind kind = MessageKind::Invoke;
    static constexpr std::string_view type = "(ttuav)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    uint32_t method { 0 };
    WireBytes arguments;

    // The members before the arguments; the caller then writes the arguments' "av" straight
    // into `writer`, with no copy between.
    static void writeHead(WireWriter&, uint64_t page, uint64_t object, uint32_t method);
    void write(WireWriter&) const;
    static std::optional<Invoke> read(const MessagePayload&);
};

// The result of a method that silences notices, and the object's notice generation it silenced.
struct SilencingInvokeReply {
    static constexpr std::string_view type = "(vt)";
    GVariantPtr result;
    uint64_t generation { 0 };

    GVariant* write() const;
    static std::optional<SilencingInvokeReply> read(const MessagePayload&);
};

// A method the object's class does not have, by name, with the page's arguments.
struct InvokeUndefined {
    static constexpr MessageKind kind = MessageKind::InvokeUndefined;
    static constexpr std::string_view type = "(ttsav)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    std::string_view name;
    GVariantPtr arguments; // an "av"

    GVariant* write() const;
    static std::optional<InvokeUndefined> read(const MessagePayload&);
};

// The object called as a function.
struct InvokeDefault {
    static constexpr MessageKind kind = MessageKind::InvokeDefault;
    static constexpr std::string_view type = "(ttav)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    GVariantPtr arguments; // an "av"

    GVariant* write() const;
    static std::optional<InvokeDefault> read(const MessagePayload&);
};

// A field of a shell object, by index; reply: its value.
using GetField = PageObjectIndex<MessageKind::GetField>;

struct SetField {
    static constexpr MessageKind kind = MessageKind::SetField;
    static constexpr std::string_view type = "(ttuv)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    uint32_t field { 0 };
    GVariantPtr value;

    GVariant* write() const;
    static std::optional<SetField> read(const MessagePayload&);
};

// Objects the page's wrappers no longer stand for, each with how many times it was received; no
// reply.
struct ReleaseObjects {
    static constexpr MessageKind kind = MessageKind::ReleaseObjects;
    static constexpr std::string_view type = "a(tu)";
    struct Release {
        uint64_t object { 0 };
        uint32_t receipts { 0 };
    };
    std::vector<Release> releases;

    GVariant* write() const;
    static std::optional<ReleaseObjects> read(const MessagePayload&);
};

// One line for the shell's log; no reply.
struct Log {
    static constexpr MessageKind kind = MessageKind::Log;
    static constexpr std::string_view type = "(s)";
    std::string_view line;

    GVariant* write() const;
    static std::optional<Log> read(const MessagePayload&);
};

// The page's alert(); replied to when the dialog is closed.
using JavaScriptAlert = PageText<MessageKind::JavaScriptAlert>;
// The page's confirm(); reply: a JavaScriptConfirmReply.
using JavaScriptConfirm = PageText<MessageKind::JavaScriptConfirm>;
using JavaScriptConfirmReply = BooleanReply;

// The page's prompt() with its default text; reply: the text, or null when cancelled.
struct JavaScriptPrompt {
    static constexpr MessageKind kind = MessageKind::JavaScriptPrompt;
    static constexpr std::string_view type = "(tss)";
    uint64_t page { 0 };
    std::string_view text;
    std::string_view defaultText;

    GVariant* write() const;
    static std::optional<JavaScriptPrompt> read(const MessagePayload&);
};

struct JavaScriptPromptReply {
    std::optional<std::string_view> text;

    GVariant* write() const;
    // None when the reply is neither a string nor null.
    static std::optional<JavaScriptPromptReply> read(const MessagePayload&);
};

// The page asks to move or resize its window (set), or for its frame; reply: () to a set, the
// view's frame as [x, y, width, height] otherwise.
struct PageGeometry {
    static constexpr MessageKind kind = MessageKind::PageGeometry;
    static constexpr std::string_view type = "(tb)";
    uint64_t page { 0 };
    bool isSetFrame { false };

    GVariant* write() const;
    static std::optional<PageGeometry> read(const MessagePayload&);
};

// The page's window.close(), which the shell refuses; reply ().
using WindowClose = PageOnly<MessageKind::WindowClose>;

// One console message of any document of the page, with the engine's source and level numbers;
// no reply.
struct ConsoleMessage {
    static constexpr MessageKind kind = MessageKind::ConsoleMessage;
    static constexpr std::string_view type = "(tuussu)";
    uint64_t page { 0 };
    uint32_t source { 0 };
    uint32_t level { 0 };
    std::string_view text;
    std::string_view sourceURL;
    uint32_t line { 0 };

    GVariant* write() const;
    static std::optional<ConsoleMessage> read(const MessagePayload&);
};

// The document's load event has been dispatched and its listeners have run; no reply.
using DocumentLoaded = PageOnly<MessageKind::DocumentLoaded>;

// Shell to extension.

// An event for the page's listeners, by name; reply () once they have run.
using DispatchEvent = PageText<MessageKind::DispatchEvent>;

// A shell object's notice for the page: the relay function called with the object and the
// arguments when the object's callback field is set, the event script run otherwise. Reply: a
// NotifyReply, whether the page heard it.
struct Notify {
    static constexpr MessageKind kind = MessageKind::Notify;
    static constexpr std::string_view type = "(tvutsavay)";
    uint64_t page { 0 };
    GVariantPtr object;
    uint32_t callbackField { 0 };
    uint64_t generation { 0 };
    std::string_view relayFunction;
    GVariantPtr relayArguments; // an "av"
    std::string_view eventScript;

    GVariant* write() const;
    static std::optional<Notify> read(const MessagePayload&);
};
using NotifyReply = BooleanReply;

// A property of a page value the shell holds; reply: its value.
struct GetScriptProperty {
    static constexpr MessageKind kind = MessageKind::GetScriptProperty;
    static constexpr std::string_view type = "(tts)";
    uint64_t page { 0 };
    uint64_t object { 0 };
    std::string_view name;

    GVariant* write() const;
    static std::optional<GetScriptProperty> read(const MessagePayload&);
};

// An element of a page value the shell holds; reply: its value.
using GetScriptIndex = PageObjectIndex<MessageKind::GetScriptIndex>;

// The page's String() of a value the shell holds; reply: a ScriptObjectToStringReply.
struct ScriptObjectToString {
    static constexpr MessageKind kind = MessageKind::ScriptObjectToString;
    static constexpr std::string_view type = "(tt)";
    uint64_t page { 0 };
    uint64_t object { 0 };

    GVariant* write() const;
    static std::optional<ScriptObjectToString> read(const MessagePayload&);
};

struct ScriptObjectToStringReply {
    static constexpr std::string_view type = "ay";
    std::string_view text;

    GVariant* write() const;
    static std::optional<ScriptObjectToStringReply> read(const MessagePayload&);
};

// Replied to with () once the page has rendered a frame as it is now.
using AwaitFrame = PageOnly<MessageKind::AwaitFrame>;

// Page values the shell no longer holds; no reply.
struct ReleaseScriptObjects {
    static constexpr MessageKind kind = MessageKind::ReleaseScriptObjects;
    static constexpr std::string_view type = "at";
    std::span<const uint64_t> objects;

    GVariant* write() const;
    static std::optional<ReleaseScriptObjects> read(const MessagePayload&);
};

// The page a call names: every page call's payload is a tuple that begins with it. Zero for a
// payload of any other form.
uint64_t pageOfCall(const MessagePayload&);

extern template struct PageText<MessageKind::JavaScriptAlert>;
extern template struct PageText<MessageKind::JavaScriptConfirm>;
extern template struct PageText<MessageKind::DispatchEvent>;
extern template struct PageOnly<MessageKind::WindowClose>;
extern template struct PageOnly<MessageKind::DocumentLoaded>;
extern template struct PageOnly<MessageKind::AwaitFrame>;
extern template struct PageObjectIndex<MessageKind::GetField>;
extern template struct PageObjectIndex<MessageKind::GetScriptIndex>;

}
