/*
 * Converts the bridge's messages to GVariant values and back. A write() packs the members in the
 * order its type string gives them, and the matching read() first compares the payload's type,
 * yielding nothing on a mismatch, then unpacks with a format that must mirror the one used to
 * write. Invoke alone goes around GVariant, laying out and picking up its bytes by fixed offsets.
 * Spans and byte strings that come out of a payload point into it, so a payload has to outlive the
 * message read from it. An absent member travels as an empty tuple or an empty list, since a
 * GVariant has no null child.
 */
#include "platform/web/bridge/Messages.h"

namespace Foyer::Messages {

namespace {

    // An empty tuple, used where a `v` member or a reply has no value to carry. It is floating, so
    // the container it is put in takes it over and nobody has to unref it.
    GVariant* unit() { return g_variant_new_tuple(nullptr, 0); }

    // Views need not end in a zero, as GLib's strings must.
    GVariant* newString(std::string_view text)
    {
        // g_strndup makes the zero-terminated copy and the variant takes that very buffer, so the
        // text is copied once here. It ends at its first zero byte, and GLib demands UTF-8; text
        // that may break either rule belongs in a byte array, as newWireString's callers do it.
        return g_variant_new_take_string(g_strndup(text.data(), text.size()));
    }

    // The element type has to be named because there is no child to infer it from; the result is
    // of type `av`, which the `@av` formats insist on.
    GVariant* emptyList() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

    // Views the bytes of an `ay` value without copying, so the view lasts only as long as the
    // value's data.
    std::string_view byteString(GVariant* value)
    {
        // The 1 is the element size in bytes, which makes `length` a byte count. GLib returns null
        // for an array without elements, and that becomes an empty view.
        gsize length = 0;
        auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        return data ? std::string_view(data, length) : std::string_view();
    }

    // A `Type` that `take` fills from the payload, when the payload is of that type.
    template <typename Type, typename Take> std::optional<Type> readAs(const MessagePayload& payload, Take take)
    {
        // g_variant_get treats a format that does not fit the value as a programming error and has
        // no result to test, so a payload of another type must stop here, before `take` runs. This
        // holds only while the format in each `take` agrees with `Type::type`.
        if (!payload.isOfType(Type::type))
            return std::nullopt;
        Type message;
        take(payload.get(), message);
        return message;
    }

}

template <MessageKind messageKind> GVariant* PageText<messageKind>::write() const
{
    // Arguments pass through varargs, which convert nothing to the format's width: `t` needs a
    // full 64-bit integer. `@s` takes a finished GVariant and sinks its floating reference, so the
    // new string is not leaked.
    return g_variant_new("(t@s)", page, newString(text));
}

template <MessageKind messageKind>
std::optional<PageText<messageKind>> PageText<messageKind>::read(const MessagePayload& payload)
{
    return readAs<PageText>(payload, [](GVariant* value, PageText& message) {
        const char* text;
        // `&s` lends a pointer into the value instead of allocating a copy, so there is nothing to
        // free.
        g_variant_get(value, "(t&s)", &message.page, &text);
        message.text = text;
    });
}

template <MessageKind messageKind> GVariant* PageOnly<messageKind>::write() const { return g_variant_new("(t)", page); }

template <MessageKind messageKind>
std::optional<PageOnly<messageKind>> PageOnly<messageKind>::read(const MessagePayload& payload)
{
    return readAs<PageOnly>(
        payload, [](GVariant* value, PageOnly& message) { g_variant_get(value, "(t)", &message.page); });
}

template <MessageKind messageKind> GVariant* PageObjectIndex<messageKind>::write() const
{
    return g_variant_new("(ttu)", page, object, index);
}

template <MessageKind messageKind>
std::optional<PageObjectIndex<messageKind>> PageObjectIndex<messageKind>::read(const MessagePayload& payload)
{
    return readAs<PageObjectIndex>(payload, [](GVariant* value, PageObjectIndex& message) {
        g_variant_get(value, "(ttu)", &message.page, &message.object, &message.index);
    });
}

// The template members are defined in this source file, so other files can link only against the
// kinds instantiated here. A new kind of one of these three shapes needs its own line, or its
// write() and read() stay undefined symbols.
template struct PageText<MessageKind::JavaScriptAlert>;
template struct PageText<MessageKind::JavaScriptConfirm>;
template struct PageText<MessageKind::DispatchEvent>;
template struct PageOnly<MessageKind::WindowClose>;
template struct PageOnly<MessageKind::DocumentLoaded>;
template struct PageOnly<MessageKind::AwaitFrame>;
template struct PageObjectIndex<MessageKind::GetField>;
template struct PageObjectIndex<MessageKind::GetScriptIndex>;

GVariant* BooleanReply::write() const { return g_variant_new_boolean(value); }

std::optional<BooleanReply> BooleanReply::read(const MessagePayload& payload)
{
    return readAs<BooleanReply>(
        payload, [](GVariant* value, BooleanReply& reply) { reply.value = g_variant_get_boolean(value); });
}

GVariant* Hello::write() const { return g_variant_new("(@s)", newString(token)); }

std::optional<Hello> Hello::read(const MessagePayload& payload)
{
    return readAs<Hello>(payload, [](GVariant* value, Hello& message) {
        const char* token;
        g_variant_get(value, "(&s)", &token);
        message.token = token;
    });
}

GVariant* HelloReply::write() const
{
    GVariantBuilder builder;
    // `type.data()` is handed over as a C string, so the characters behind `type` must end in a
    // zero. With the array type given up front, the builder can also end with no classes at all
    // and still yield a value of the right type.
    g_variant_builder_init(&builder, G_VARIANT_TYPE(type.data()));
    for (auto& description : classes) {
        GVariantBuilder methods;
        g_variant_builder_init(&methods, G_VARIANT_TYPE("a(subb)"));
        for (auto& method : description.methods) {
            // The two booleans are neighbours of the same type, so swapping them here or in read()
            // would pass the type check and silently exchange their meaning.
            g_variant_builder_add(&methods, "(@subb)", newString(method.name), method.index,
                method.keepsEventLoopRunning, method.silencesNotices);
        }
        GVariantBuilder fields;
        g_variant_builder_init(&fields, G_VARIANT_TYPE("a(sub)"));
        for (auto& field : description.fields)
            g_variant_builder_add(&fields, "(@sub)", newString(field.name), field.index, field.isSettable);
        GVariantBuilder relays;
        g_variant_builder_init(&relays, G_VARIANT_TYPE_STRING_ARRAY);
        for (auto script : description.relayScripts)
            g_variant_builder_add_value(&relays, newString(script));
        // Adding the three inner builders through their array formats also ends them, so they need
        // no g_variant_builder_end of their own. They are initialised afresh for each class for
        // the same reason.
        g_variant_builder_add(&builder, "(@sa(subb)a(sub)bas)", newString(description.name), &methods, &fields,
            description.answersDefaultMethod, &relays);
    }
    return g_variant_builder_end(&builder);
}

std::optional<HelloReply> HelloReply::read(const MessagePayload& payload)
{
    return readAs<HelloReply>(payload, [](GVariant* value, HelloReply& reply) {
        GVariantIter classIterator;
        g_variant_iter_init(&classIterator, value);
        const char* className;
        GVariant* methodList;
        GVariant* fieldList;
        gboolean answersDefaultMethod;
        GVariant* relayList;
        while (g_variant_iter_next(&classIterator, "(&s@a(subb)@a(sub)b@as)", &className, &methodList, &fieldList,
            &answersDefaultMethod, &relayList)) {
            // The `@` formats hand out new references, and g_variant_iter_next, unlike
            // g_variant_iter_loop, does not release them on the next round. These owners drop them
            // at the end of each class.
            GVariantPtr methods(methodList);
            GVariantPtr fields(fieldList);
            GVariantPtr relays(relayList);
            Class description { className, {}, {}, static_cast<bool>(answersDefaultMethod), {} };
            const char* name;
            guint32 index;
            gboolean flag;
            gboolean silences;
            GVariantIter members;
            g_variant_iter_init(&members, methods.get());
            while (g_variant_iter_next(&members, "(&subb)", &name, &index, &flag, &silences))
                description.methods.push_back({ name, index, static_cast<bool>(flag), static_cast<bool>(silences) });
            g_variant_iter_init(&members, fields.get());
            while (g_variant_iter_next(&members, "(&sub)", &name, &index, &flag))
                description.fields.push_back({ name, index, static_cast<bool>(flag) });
            g_variant_iter_init(&members, relays.get());
            while (g_variant_iter_next(&members, "&s", &name))
                description.relayScripts.push_back(name);
            reply.classes.push_back(std::move(description));
        }
    });
}

GVariant* PageDocument::write() const { return g_variant_new("(t@sb)", page, newString(uri), wantsGlobal); }

std::optional<PageDocument> PageDocument::read(const MessagePayload& payload)
{
    return readAs<PageDocument>(payload, [](GVariant* value, PageDocument& message) {
        const char* uri;
        // For `b`, GLib writes a gboolean, which is an int, through the pointer. Passing the
        // address of a one-byte bool would overwrite what lies behind it, hence the local and the
        // assignment below.
        gboolean wantsGlobal;
        g_variant_get(value, "(t&sb)", &message.page, &uri, &wantsGlobal);
        message.uri = uri;
        message.wantsGlobal = wantsGlobal;
    });
}

GVariant* PageDocumentReply::write() const
{
    // `v` boxes a value of whatever type the global has. With none, the box holds the empty tuple,
    // so read() ends up with a non-null `global` in that case too.
    return g_variant_new("(v@st)", global ? global.get() : unit(), newString(frameName), firstHandle);
}

std::optional<PageDocumentReply> PageDocumentReply::read(const MessagePayload& payload)
{
    return readAs<PageDocumentReply>(payload, [](GVariant* value, PageDocumentReply& reply) {
        GVariant* global;
        const char* frameName;
        g_variant_get(value, "(v&st)", &global, &frameName, &reply.firstHandle);
        // Unpacking `v` gives a new reference to the boxed value, which the message takes over
        // here.
        reply.global.reset(global);
        reply.frameName = frameName;
    });
}

// Where an Invoke's members lie in GVariant's layout of its type: the list begins 8-aligned.
constexpr size_t invokeObjectOffset = 8;
constexpr size_t invokeMethodOffset = 16;
// Page fills bytes 0 to 8, object 8 to 16 and method 16 to 20; rounding 20 up to a multiple of 8
// gives 24, with four bytes of padding between.
constexpr size_t invokeArgumentsOffset = 24;

// Writes the 20 bytes before the padding and does not align. A caller that appends the arguments
// itself must first align to 8, as write() does, or read() will look for them in the wrong place.
void Invoke::writeHead(WireWriter& writer, uint64_t page, uint64_t object, uint32_t method)
{
    writer.appendUint64(page);
    writer.appendUint64(object);
    writer.appendUint32(method);
}

void Invoke::write(WireWriter& writer) const
{
    writeHead(writer, page, object, method);
    writer.align(8);
    // The arguments are already serialised. Offsets inside a GVariant array count from its own
    // start, so the bytes stay valid wherever they are put, provided the place is 8-aligned.
    writer.appendBytes(arguments.data(), arguments.size());
}

std::optional<Invoke> Invoke::read(const MessagePayload& payload)
{
    if (!payload.isOfType(type))
        return std::nullopt;
    auto bytes = payload.bytes();
    // As the tuple's last member the list has no stored end: it runs from byte 24 to the end of
    // the payload. A payload of 40 bytes has 16 bytes of arguments; one of exactly 24 has an empty
    // list. The size test also keeps subspan from being asked for an offset beyond a shorter
    // payload.
    return Invoke { readWireMember<uint64_t>(bytes, 0), readWireMember<uint64_t>(bytes, invokeObjectOffset),
        readWireMember<uint32_t>(bytes, invokeMethodOffset),
        bytes.size() > invokeArgumentsOffset ? bytes.subspan(invokeArgumentsOffset) : WireBytes() };
}

GVariant* SilencingInvokeReply::write() const
{
    return g_variant_new("(vt)", result ? result.get() : unit(), generation);
}

std::optional<SilencingInvokeReply> SilencingInvokeReply::read(const MessagePayload& payload)
{
    return readAs<SilencingInvokeReply>(payload, [](GVariant* value, SilencingInvokeReply& reply) {
        GVariant* result;
        g_variant_get(value, "(vt)", &result, &reply.generation);
        reply.result.reset(result);
    });
}

GVariant* InvokeUndefined::write() const
{
    // `@av` cannot take null, so missing arguments go out as an empty list, and the reader gets a
    // list without children rather than null.
    return g_variant_new("(tt@s@av)", page, object, newString(name), arguments ? arguments.get() : emptyList());
}

std::optional<InvokeUndefined> InvokeUndefined::read(const MessagePayload& payload)
{
    return readAs<InvokeUndefined>(payload, [](GVariant* value, InvokeUndefined& message) {
        const char* name;
        GVariant* arguments;
        g_variant_get(value, "(tt&s@av)", &message.page, &message.object, &name, &arguments);
        message.name = name;
        message.arguments.reset(arguments);
    });
}

GVariant* InvokeDefault::write() const
{
    return g_variant_new("(tt@av)", page, object, arguments ? arguments.get() : emptyList());
}

std::optional<InvokeDefault> InvokeDefault::read(const MessagePayload& payload)
{
    return readAs<InvokeDefault>(payload, [](GVariant* value, InvokeDefault& message) {
        GVariant* arguments;
        g_variant_get(value, "(tt@av)", &message.page, &message.object, &arguments);
        message.arguments.reset(arguments);
    });
}

GVariant* SetField::write() const { return g_variant_new("(ttuv)", page, object, field, value ? value.get() : unit()); }

std::optional<SetField> SetField::read(const MessagePayload& payload)
{
    return readAs<SetField>(payload, [](GVariant* variant, SetField& message) {
        GVariant* value;
        g_variant_get(variant, "(ttuv)", &message.page, &message.object, &message.field, &value);
        message.value.reset(value);
    });
}

GVariant* ReleaseObjects::write() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(type.data()));
    for (auto& release : releases)
        g_variant_builder_add(&builder, "(tu)", release.object, release.receipts);
    return g_variant_builder_end(&builder);
}

std::optional<ReleaseObjects> ReleaseObjects::read(const MessagePayload& payload)
{
    return readAs<ReleaseObjects>(payload, [](GVariant* value, ReleaseObjects& message) {
        GVariantIter iterator;
        g_variant_iter_init(&iterator, value);
        // One Release is refilled on each round and copied into the list. The iterator writes
        // straight into its members, so they must be exactly 64 and 32 bits wide.
        Release release;
        while (g_variant_iter_next(&iterator, "(tu)", &release.object, &release.receipts))
            message.releases.push_back(release);
    });
}

GVariant* Log::write() const { return g_variant_new("(@s)", newString(line)); }

std::optional<Log> Log::read(const MessagePayload& payload)
{
    return readAs<Log>(payload, [](GVariant* value, Log& message) {
        const char* line;
        g_variant_get(value, "(&s)", &line);
        message.line = line;
    });
}

GVariant* JavaScriptPrompt::write() const
{
    return g_variant_new("(t@s@s)", page, newString(text), newString(defaultText));
}

std::optional<JavaScriptPrompt> JavaScriptPrompt::read(const MessagePayload& payload)
{
    return readAs<JavaScriptPrompt>(payload, [](GVariant* value, JavaScriptPrompt& message) {
        const char* text;
        const char* defaultText;
        g_variant_get(value, "(t&s&s)", &message.page, &text, &defaultText);
        message.text = text;
        message.defaultText = defaultText;
    });
}

// No text and empty text are different answers: the first goes out as the empty tuple, the second
// as a wire string of no bytes.
GVariant* JavaScriptPromptReply::write() const { return text ? newWireString(text->data(), text->size()) : unit(); }

std::optional<JavaScriptPromptReply> JavaScriptPromptReply::read(const MessagePayload& payload)
{
    // Two payload types are valid here, which readAs cannot express. The null type gives a reply
    // whose `text` is unset, while a string, even an empty one, gives a reply whose `text` is set.
    if (payload.isOfType(WireType::null))
        return JavaScriptPromptReply {};
    if (!payload.isOfType(WireType::string))
        return std::nullopt;
    return JavaScriptPromptReply { byteString(payload.get()) };
}

GVariant* PageGeometry::write() const { return g_variant_new("(tb)", page, isSetFrame); }

std::optional<PageGeometry> PageGeometry::read(const MessagePayload& payload)
{
    return readAs<PageGeometry>(payload, [](GVariant* value, PageGeometry& message) {
        gboolean isSetFrame;
        g_variant_get(value, "(tb)", &message.page, &isSetFrame);
        message.isSetFrame = isSetFrame;
    });
}

GVariant* ConsoleMessage::write() const
{
    // Source and level are both `u`, and text and URL both `s`, so the type check cannot notice a
    // swap; the order has to be kept the same in read().
    return g_variant_new("(tuu@s@su)", page, source, level, newString(text), newString(sourceURL), line);
}

std::optional<ConsoleMessage> ConsoleMessage::read(const MessagePayload& payload)
{
    return readAs<ConsoleMessage>(payload, [](GVariant* value, ConsoleMessage& message) {
        const char* text;
        const char* sourceURL;
        g_variant_get(
            value, "(tuu&s&su)", &message.page, &message.source, &message.level, &text, &sourceURL, &message.line);
        message.text = text;
        message.sourceURL = sourceURL;
    });
}

GVariant* Notify::write() const
{
    // No format string guards this tuple: it takes its type from whatever children it is given.
    // Their order and types must therefore be `t v u t s av ay`, as read() unpacks them, or the
    // other side's type check rejects the message.
    GVariant* members[] = {
        g_variant_new_uint64(page),
        g_variant_new_variant(object ? object.get() : unit()),
        g_variant_new_uint32(callbackField),
        g_variant_new_uint64(generation),
        newString(relayFunction),
        relayArguments ? relayArguments.get() : emptyList(),
        newWireString(eventScript.data(), eventScript.size()),
    };
    return g_variant_new_tuple(members, G_N_ELEMENTS(members));
}

std::optional<Notify> Notify::read(const MessagePayload& payload)
{
    return readAs<Notify>(payload, [](GVariant* value, Notify& message) {
        GVariant* object;
        const char* relayFunction;
        GVariant* relayArguments;
        GVariant* eventScript;
        g_variant_get(value, "(tvut&s@av@ay)", &message.page, &object, &message.callbackField, &message.generation,
            &relayFunction, &relayArguments, &eventScript);
        // The object, the argument list and the script each arrive as a new reference. The first
        // two are handed to the message, while the script's is dropped once its bytes have been
        // viewed.
        message.object.reset(object);
        message.relayFunction = relayFunction;
        message.relayArguments.reset(relayArguments);
        // The child's bytes are the payload's, which outlives it.
        GVariantPtr script(eventScript);
        message.eventScript = byteString(script.get());
    });
}

GVariant* GetScriptProperty::write() const { return g_variant_new("(tt@s)", page, object, newString(name)); }

std::optional<GetScriptProperty> GetScriptProperty::read(const MessagePayload& payload)
{
    return readAs<GetScriptProperty>(payload, [](GVariant* value, GetScriptProperty& message) {
        const char* name;
        g_variant_get(value, "(tt&s)", &message.page, &message.object, &name);
        message.name = name;
    });
}

GVariant* ScriptObjectToString::write() const { return g_variant_new("(tt)", page, object); }

std::optional<ScriptObjectToString> ScriptObjectToString::read(const MessagePayload& payload)
{
    return readAs<ScriptObjectToString>(payload, [](GVariant* value, ScriptObjectToString& message) {
        g_variant_get(value, "(tt)", &message.page, &message.object);
    });
}

GVariant* ScriptObjectToStringReply::write() const { return newWireString(text.data(), text.size()); }

std::optional<ScriptObjectToStringReply> ScriptObjectToStringReply::read(const MessagePayload& payload)
{
    return readAs<ScriptObjectToStringReply>(
        payload, [](GVariant* value, ScriptObjectToStringReply& reply) { reply.text = byteString(value); });
}

GVariant* ReleaseScriptObjects::write() const
{
    // The numbers are copied into the variant as one block, so `objects` need not stay alive after
    // this call.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, objects.data(), objects.size(), sizeof(uint64_t));
}

std::optional<ReleaseScriptObjects> ReleaseScriptObjects::read(const MessagePayload& payload)
{
    return readAs<ReleaseScriptObjects>(payload, [](GVariant* value, ReleaseScriptObjects& message) {
        gsize count = 0;
        // Points straight at the payload's numbers without copying them, so the span is valid only
        // while the payload is. An empty array comes back as null and gives an empty span.
        auto* objects = static_cast<const uint64_t*>(g_variant_get_fixed_array(value, &count, sizeof(uint64_t)));
        message.objects = std::span<const uint64_t>(objects, objects ? count : 0);
    });
}

uint64_t pageOfCall(const MessagePayload& payload)
{
    // A leading 64-bit member lies at offset 0, so the page is found without unpacking the rest.
    // `(tts)` gives its first number, while `(s)` gives 0, and so does `a(tu)`, an array whose
    // elements merely begin with one. The prefix shows only that a 64-bit number comes first, so a
    // message type that starts with some other number would have it taken for a page.
    return payload.type().starts_with("(t") ? readWireMember<uint64_t>(payload.bytes(), 0) : 0;
}

}
