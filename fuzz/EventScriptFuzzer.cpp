// An extraction event script carries a job's source and destination, which are any strings a page
// chose. Run in a page, the script must dispatch exactly one event whose detail holds the two
// strings unchanged, and do nothing else.

#include "Installer/EventScript.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <jsc/jsc.h>
#include <memory>
#include <string>

namespace {

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GRef = std::unique_ptr<T, ObjectDeleter>;

// Just enough of a document to see what the script does with it.
constexpr const char* documentStub = R"JS(
var dispatched = [];
var document = {
    createEvent: function (kind) {
        return { kind: kind, initCustomEvent: function (type, bubbles, cancelable, detail) {
            this.type = type; this.bubbles = bubbles; this.cancelable = cancelable; this.detail = detail; } };
    },
    dispatchEvent: function (event) { dispatched.push(event); return true; },
};
function check(source, destination) {
    if (dispatched.length !== 1)
        return 'dispatched ' + dispatched.length + ' events';
    var event = dispatched[0];
    if (event.kind !== 'CustomEvent' || event.type !== 'extractionStarted' || event.bubbles !== false || event.cancelable !== false)
        return 'not the event it should be';
    var keys = Object.keys(event.detail).join(',');
    if (keys !== 'source,destination')
        return 'detail has ' + keys;
    if (event.detail.source !== source)
        return 'source changed';
    if (event.detail.destination !== destination)
        return 'destination changed';
    return '';
}
)JS";

JSCContext* context()
{
    static JSCContext* shared = [] {
        auto* made = jsc_context_new();
        GRef<JSCValue> result(jsc_context_evaluate(made, documentStub, -1));
        if (jsc_context_get_exception(made))
            abort();
        return made;
    }();
    return shared;
}

[[noreturn]] void fail(const std::string& reason, const std::string& script)
{
    fprintf(stderr, "fuzz_event_script: %s\nscript: %s\n", reason.c_str(), script.c_str());
    abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte is the source's length; the destination is the rest.
    if (!size)
        return 0;
    size_t split = std::min<size_t>(data[0], size - 1);
    std::string source(reinterpret_cast<const char*>(data) + 1, split);
    std::string destination(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);

    auto script = Foyer::extractionEventScript("extractionStarted", source, destination);
    // Inert wherever the text ends up: no line ends inside it and no tag can close around it.
    for (auto forbidden : { "\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "<" }) {
        if (script.find(forbidden) != std::string::npos)
            fail(std::string("the script holds a raw ") + (forbidden[0] == '<' ? "'<'" : "line end"), script);
    }
    if (script.find('\0') != std::string::npos)
        fail("the script holds a NUL", script);

    // Pages only ever hand over well-formed text; other bytes need only leave the script inert.
    bool isText = g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr)
        && g_utf8_validate(destination.data(), static_cast<gssize>(destination.size()), nullptr);
    if (!isText)
        return 0;

    auto* js = context();
    GRef<JSCValue> reset(jsc_context_evaluate(js, "dispatched = [];", -1));
    GRef<JSCValue> result(jsc_context_evaluate(js, script.data(), static_cast<gssize>(script.size())));
    if (auto* exception = jsc_context_get_exception(js)) {
        std::string message = jsc_exception_get_message(exception);
        jsc_context_clear_exception(js);
        fail("the script threw: " + message, script);
    }
    GRef<JSCValue> check(jsc_context_get_value(js, "check"));
    auto stringValue = [js](const std::string& text) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        auto* value = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        return value;
    };
    GRef<JSCValue> sourceValue(stringValue(source));
    GRef<JSCValue> destinationValue(stringValue(destination));
    GRef<JSCValue> verdict(jsc_value_function_call(
        check.get(), JSC_TYPE_VALUE, sourceValue.get(), JSC_TYPE_VALUE, destinationValue.get(), G_TYPE_NONE));
    char* text = jsc_value_to_string(verdict.get());
    std::string reason = text ? text : "no verdict";
    g_free(text);
    if (!reason.empty())
        fail(reason, script);
    return 0;
}
