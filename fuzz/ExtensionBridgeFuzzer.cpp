// The web process's end of the bridge: the byte stream that reaches it is the input. It reads the
// shell's requests (events, relay calls, page values asked for) and decodes every value in them
// into a page's JavaScript, with two pages served by one connection as in the shell. A fake
// shell on a thread of its own answers every request of the pages with an error.

#include "platform/web/bridge/Messages.h"
#include "platform/webext/Extension.h"
#include "platform/webext/ScriptCalls.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Foyer;

// Two classes as the shell describes them: an object of methods and an object of fields, one of
// them callable, with indexes that leave gaps, and relays for the notices the seeds send.
ClassDescriptions classDescriptions()
{
    Messages::HelloReply reply { {
        { "InstallerExtension",
            { { "log", 0, false, false }, { "getenv", 6, false, false }, { "extract", 35, false, false } }, {}, false,
            {} },
        { "ArchiveObject", { { "start", 0, false, true } },
            { { "source", 0, false }, { "destination", 1, false }, { "onStart", 2, true }, { "onComplete", 5, true } },
            true,
            { "function _onExtractionStart(obj) {obj.onStart(obj);};",
                "function _onExtractionComplete(obj) {obj.onComplete(obj);};",
                "function _onDownloadData(obj, length) {obj.onData(obj, length);};",
                "function _onDownloadFailure(obj, error) {obj.onFailure(obj, error);};" } },
    } };
    auto descriptions = readClassDescriptions(MessagePayload(adoptVariant(reply.write())));
    if (!descriptions)
        abort();
    return std::move(*descriptions);
}

// Enough of a window for the bootstrap, which takes what it needs from the DOM's prototypes.
constexpr const char* windowStub = R"JS(
var window = globalThis;
function EventTarget() {}
EventTarget.prototype.dispatchEvent = function (event) { this.dispatchedCount = (this.dispatchedCount || 0) + 1; return true; };
EventTarget.prototype.addEventListener = function (type, listener) {};
function Event() {}
Event.prototype.initEvent = function (type, bubbles, cancelable) { this.type = String(type); };
function Document() {}
Document.prototype = Object.create(EventTarget.prototype);
Document.prototype.createEvent = function (kind) { return new Event(); };
var document = new Document();
var history = {};
var location = {};
function Node() {}
Object.defineProperty(Node.prototype, 'nodeType', { get() { return 1; } });
Object.defineProperty(Node.prototype, 'nodeName', { get() { return ''; } });
function Element() {}
Element.prototype = Object.create(Node.prototype);
for (const name of ['localName', 'id', 'className'])
    Object.defineProperty(Element.prototype, name, { get() { return ''; } });
function Performance() {}
Performance.prototype.now = function () { return 0; };
var performance = new Performance();
var console = { log() {}, info() {}, warn() {}, error() {}, debug() {} };
function requestAnimationFrame(callback) {}
// The shell's requests may call any global function by name; none of them may run text as code.
delete globalThis.eval;
delete globalThis.Function;
)JS";

constexpr uint64_t firstPage = 1;
constexpr uint64_t pageCount = 2;

void makeDocument(uint64_t pageId)
{
    auto& extension = Foyer::extension();
    // The document keeps the context as long as it lives.
    GlobalContext context(JSGlobalContextCreate(nullptr));
    JSGlobalContextRelease(context.get());
    JSValueRef exception = nullptr;
    evaluate(context.get(), windowStub, nullptr, &exception);
    if (exception)
        abort();

    GVariantPtr global(adoptVariant(g_variant_new(WireType::shellObject, static_cast<guint64>(1), 0u)));
    if (!extension.installGlobals(pageId, context.get(), global.get()))
        abort();
}

void setUp()
{
    static bool isSetUp = false;
    if (isSetUp)
        return;
    isSetUp = true;
    signal(SIGPIPE, SIG_IGN);
    Foyer::extension().describeClasses(classDescriptions());
    for (uint64_t page = firstPage; page < firstPage + pageCount; ++page)
        makeDocument(page);
}

bool needsReply(uint16_t kind)
{
    switch (static_cast<MessageKind>(kind)) {
    case MessageKind::Hello:
    case MessageKind::PageDocument:
    case MessageKind::Invoke:
    case MessageKind::InvokeUndefined:
    case MessageKind::InvokeDefault:
    case MessageKind::GetField:
    case MessageKind::SetField:
    case MessageKind::JavaScriptAlert:
    case MessageKind::JavaScriptConfirm:
    case MessageKind::JavaScriptPrompt:
    case MessageKind::PageGeometry:
    case MessageKind::WindowClose:
        return true;
    default:
        return false;
    }
}

bool readExactly(int fd, void* buffer, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size) {
        ssize_t count = recv(fd, bytes, size, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// The fake shell: every request the pages make gets an error answer, as from a shell that refuses.
void answerWithErrors(int fd)
{
    GVariantPtr empty(adoptVariant(g_variant_new_variant(g_variant_new_tuple(nullptr, 0))));
    std::vector<uint8_t> payload(g_variant_get_size(empty.get()));
    g_variant_store(empty.get(), payload.data());
    std::vector<uint8_t> skipped;
    while (true) {
        MessageHeader header;
        if (!readExactly(fd, &header, sizeof header))
            return;
        skipped.resize(header.payloadSize);
        if (header.payloadSize && !readExactly(fd, skipped.data(), header.payloadSize))
            return;
        if (!needsReply(header.kind) || (header.flags & Streamed))
            continue;
        MessageHeader answer { static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(MessageKind::ErrorReply), 0,
            header.id };
        std::vector<uint8_t> bytes(sizeof answer + payload.size());
        memcpy(bytes.data(), &answer, sizeof answer);
        memcpy(bytes.data() + sizeof answer, payload.data(), payload.size());
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return;
    }
}

// Whether a notification holds an event script the page would evaluate.
bool carriesScript(const uint8_t* payload, size_t size)
{
    GBytesPtr bytes(g_bytes_new(payload, size));
    GVariantPtr wrapper(adoptVariant(g_variant_new_from_bytes(G_VARIANT_TYPE_VARIANT, bytes.get(), FALSE)));
    auto notification = Messages::Notify::read(MessagePayload(GVariantPtr(g_variant_get_variant(wrapper.get()))));
    return notification && !notification->eventScript.empty();
}

// The input cut to whole messages: the shell writes nothing else, and a partial message at the end
// would swallow the fake shell's answers that follow it on the same stream. No message may be a
// notification with a script to evaluate: the shell's own scripts are trusted code, and running
// random ones would only test JavaScript.
std::optional<size_t> wholeMessages(const uint8_t* data, size_t size)
{
    size_t position = 0;
    while (size - position >= sizeof(MessageHeader)) {
        MessageHeader header;
        memcpy(&header, data + position, sizeof header);
        if (header.payloadSize > size - position - sizeof header)
            break;
        if (header.kind == static_cast<uint16_t>(MessageKind::Notify)
            && carriesScript(data + position + sizeof header, header.payloadSize))
            return std::nullopt;
        position += sizeof header + header.payloadSize;
    }
    return position;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    auto length = wholeMessages(data, size);
    if (!length)
        return 0;
    size = *length;
    auto& extension = Foyer::extension();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
        abort();
    int buffer = 4 << 20;
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    for (size_t written = 0; written < size;) {
        ssize_t count = send(fds[1], data + written, size - written, MSG_NOSIGNAL);
        if (count <= 0)
            abort();
        written += static_cast<size_t>(count);
    }
    std::thread shell(answerWithErrors, fds[1]);

    // As after the handshake: calls that keep the event loop running wait for their answer there.
    extension.attach(fds[0]).dispatchAvailable();
    // Notifications held back for later are delivered from idle callbacks.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) { }
    extension.detach();
    shell.join();
    close(fds[1]);

    // What this input made the pages hold goes with it.
    extension.forgetPageValues();
    return 0;
}
