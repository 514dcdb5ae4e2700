/*
 * Runs both ends of a BridgeConnection inside one process, over real Unix socket pairs, and then
 * the shared BridgeServer over its own listening socket. A request sent on one end reaches the
 * other end's Client::onRequest, which answers by message id, and the answer comes back to a wait
 * or to a callback. An end reads only when something drives it: a direct dispatchAvailable, the
 * serve thread, a wait of its own, or the main context after startWatching. Each scenario
 * therefore has to drive the peer before it looks at results. Where handlers record on the serve
 * thread, stop is set and the thread joined before the records are compared.
 */
#include "platform/web/BridgeServer.h"
#include "platform/web/bridge/BridgeConnection.h"
#include "platform/web/bridge/Messages.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace {

// With no onRequest set, a request is taken and dropped without an answer. isClosed is set once
// and never reset, so it still tells of the close after the connection itself has been let go.
struct Client : BridgeConnectionClient {
    std::function<void(BridgeConnection&, Message&&)> onRequest;
    bool isClosed { false };
    void connectionDidReceiveRequest(BridgeConnection& connection, Message&& message) override
    {
        if (onRequest)
            onRequest(connection, std::move(message));
    }
    void connectionDidClose(BridgeConnection&) override { isClosed = true; }
};

// A value that is not a string gives "", so a wrong reply type shows up as a failed comparison and
// not as a GLib critical from g_variant_get_string. The result is a copy and outlives the variant.
std::string text(GVariant* variant)
{
    const char* value = "";
    if (g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
        value = g_variant_get_string(variant, nullptr);
    return value;
}

enum class Transport { Socket, SharedMemory };

// The clients are declared before the connections because members are destroyed in reverse order:
// the pair drops its connections while the clients they call back into still exist. Handlers may
// capture locals of a test, so those must live as long as requests can arrive.
struct Pair {
    Client leftClient;
    Client rightClient;
    std::shared_ptr<BridgeConnection> left;
    std::shared_ptr<BridgeConnection> right;
    explicit Pair(Transport transport = Transport::Socket)
    {
        int fds[2];
        // A gtest ASSERT returns from the function and so cannot be used in a constructor; a
        // failure here is recorded and the construction goes on.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        left = std::make_shared<BridgeConnection>(fds[0], leftClient);
        right = std::make_shared<BridgeConnection>(fds[1], rightClient);
        if (transport == Transport::SharedMemory)
            shareMemory();
    }

    // The handshake's way: the left side asks with a request, the right gives the rings with its reply.
    void shareMemory()
    {
        // This handler exists for the handshake alone. It is removed again below, so that a test
        // which sets none of its own starts with an end that ignores requests.
        rightClient.onRequest = [](BridgeConnection& connection, Message&& message) {
            EXPECT_TRUE(message.flags & SharesMemory);
            connection.sendReplySharingMemory(message.id, g_variant_new_string("rings"));
        };
        std::string answer;
        // The callback form returns without waiting, which lets one thread play both sides: the
        // right end reads the request and replies, then the left end reads the reply and runs the
        // callback. Swapping the two dispatches would leave the answer empty. The callback writes
        // to a local, so it has to run before this method returns.
        left->sendRequest(MessageKind::Hello, SharesMemory, g_variant_new_string("token"),
            [&](Reply&& reply) { answer = reply ? text(reply->get()) : "none"; });
        right->dispatchAvailable();
        left->dispatchAvailable();
        rightClient.onRequest = nullptr;
        EXPECT_EQ(answer, "rings");
        EXPECT_TRUE(left->sharesMemory());
        EXPECT_TRUE(right->sharesMemory());
    }
};

// Every behaviour of the connection holds on both transports: the socket alone, and the shared
// rings with the socket for wake-ups.
class BridgeTransports : public testing::TestWithParam<Transport> { };

}

// The other side runs on a thread of its own, serving requests until told to stop.
static std::thread serve(std::shared_ptr<BridgeConnection> connection, std::atomic<bool>& stop)
{
    // The thread holds its own reference to the connection but only a reference to the flag, so
    // the flag must outlive the thread: set it, then join. Handlers of this end run on this
    // thread. The loop also ends by itself once the connection closes, and the 100 microsecond
    // sleep keeps it from spinning while nothing arrives.
    return std::thread([connection, &stop] {
        while (!stop && connection->isOpen()) {
            connection->dispatchAvailable();
            usleep(100);
        }
    });
}

// Each round carries its own number, so an answer left over from an earlier round would be
// noticed: round 7 sends "call 7" and accepts nothing but "echo call 7".
TEST_P(BridgeTransports, RequestGetsItsReply)
{
    Pair pair(GetParam());
    pair.rightClient.onRequest = [](BridgeConnection& connection, Message&& message) {
        std::string reply = "echo " + text(message.payload.get());
        connection.sendReply(message.id, g_variant_new_string(reply.c_str()));
    };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    for (int i = 0; i < 200; ++i) {
        auto request = "call " + std::to_string(i);
        auto reply
            = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string(request.c_str()), WaitMode::Blocking);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text(reply->get()), "echo " + request);
    }
    stop = true;
    server.join();
}

TEST_P(BridgeTransports, RequestsFromTheOtherSideRunInsideAWait)
{
    // The shell dispatches an event to the page while the page waits for its own call.
    Pair pair(GetParam());
    // Two threads append to this vector without a lock. The message exchange puts the appends in
    // sequence: the right handler writes, then waits for its nested request while the left handler
    // writes, and writes again only after the nested reply has come.
    std::vector<std::string> order;
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        order.push_back("shell handles " + text(message.payload.get()));
        auto nested = connection.sendRequest(
            MessageKind::DispatchEvent, 0, g_variant_new_string("pluginHide"), WaitMode::Blocking);
        order.push_back("shell got " + (nested ? text(nested->get()) : std::string("nothing")));
        connection.sendReply(message.id, g_variant_new_string("done"));
    };
    // Runs on the test's own thread, from inside the blocking wait for "forward". If that wait
    // took replies only, the nested request would go unanswered while both sides waited for each
    // other.
    pair.leftClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        order.push_back("page runs " + text(message.payload.get()));
        connection.sendReply(message.id, g_variant_new_string("listened"));
    };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    auto reply = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("forward"), WaitMode::Blocking);
    stop = true;
    server.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(reply->get()), "done");
    std::vector<std::string> expected = { "shell handles forward", "page runs pluginHide", "shell got listened" };
    EXPECT_EQ(order, expected);
}

TEST_P(BridgeTransports, RepliesAreMatchedByIdAtAnyDepth)
{
    // The reply to an outer request arrives while an inner one is still waited for.
    Pair pair(GetParam());
    // Kept from the first request so that the handler can answer it later, while it is handling a
    // different one. Only the serving thread touches it.
    uint64_t outerId = 0;
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        if (text(message.payload.get()) == "outer") {
            outerId = message.id;
            // Ask the left side something; it answers with a request of its own meanwhile.
            connection.send(MessageKind::DispatchEvent, 0, g_variant_new_string("start inner"));
            return;
        }
        // The inner request: answer the outer one first, then the inner one.
        connection.sendReply(outerId, g_variant_new_string("outer reply"));
        connection.sendReply(message.id, g_variant_new_string("inner reply"));
    };
    std::string innerReply;
    pair.leftClient.onRequest = [&](BridgeConnection& connection, Message&&) {
        // Runs within the wait for "outer", so two waits are nested on one thread, and the outer
        // one cannot return before this one does.
        auto reply = connection.sendRequest(MessageKind::Invoke, 0, g_variant_new_string("inner"), WaitMode::Blocking);
        innerReply = reply ? text(reply->get()) : "";
    };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    auto reply = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("outer"), WaitMode::Blocking);
    stop = true;
    server.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(reply->get()), "outer reply");
    EXPECT_EQ(innerReply, "inner reply");
}

TEST_P(BridgeTransports, ClosedPeerFailsPendingRequestAtOnce)
{
    Pair pair(GetParam());
    // Closes without replying, so the only thing that can end the left side's wait is the end of
    // the connection. The serve loop stops for the same reason, as isOpen turns false.
    pair.rightClient.onRequest = [](BridgeConnection& connection, Message&&) { connection.close(); };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    auto reply = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("anything"), WaitMode::Blocking);
    stop = true;
    server.join();
    EXPECT_FALSE(reply);
    EXPECT_TRUE(pair.leftClient.isClosed);
}

TEST(BridgeConnection, MalformedOrOversizedHeaderClosesTheConnection)
{
    struct Case {
        const char* name;
        MessageHeader header;
    };
    // In each row only one field is at fault: the first two announce an acceptable 8 bytes with a
    // bad kind, and the third has a valid kind but one byte more than the largest payload.
    const Case cases[] = {
        { "unknown kind", { 8, 999, 0, 1 } },
        { "zero kind", { 8, 0, 0, 1 } },
        { "oversized", { maximumPayloadSize + 1, static_cast<uint16_t>(MessageKind::Invoke), 0, 1 } },
    };
    for (auto& testCase : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Client client;
        auto connection = std::make_shared<BridgeConnection>(fds[0], client);
        // Only the header is written, never the announced payload. The connection must therefore
        // decide from the header alone; waiting for the 8 bytes first would leave it open and fail
        // the checks.
        ASSERT_EQ(
            write(fds[1], &testCase.header, sizeof(testCase.header)), static_cast<ssize_t>(sizeof(testCase.header)));
        connection->dispatchAvailable();
        EXPECT_FALSE(connection->isOpen()) << testCase.name;
        EXPECT_TRUE(client.isClosed) << testCase.name;
        // The connection was given fds[0]; this raw end belongs to the test, which has to close it
        // in each round.
        close(fds[1]);
    }
}

TEST(BridgeConnection, GarbagePayloadIsReadAsSomeValueNeverACrash)
{
    struct Case {
        const char* description;
        std::vector<uint8_t> payload;
        const char* type; // as the receiver reads it; null: whatever the garbage reads as
    };
    std::vector<uint8_t> garbage;
    // The cast keeps the low eight bits, which spreads the values over the byte range: step 6
    // gives 233, while step 7 gives 270 and is stored as 14.
    for (int i = 0; i < 24; ++i)
        garbage.push_back(static_cast<uint8_t>(i * 37 + 11));
    // A payload is laid out like a serialized variant: the value's bytes, a zero byte, then the
    // type string. So { 1, 0, 'b' } is the value 1 read as a boolean. When the type is missing,
    // invalid, indefinite or more than one, or the value has the wrong size for it, as with three
    // bytes for a one-byte boolean, the result is the empty tuple "()".
    const std::vector<Case> cases = {
        { "garbage", garbage, nullptr },
        { "a boolean", { 1, 0, 'b' }, "b" },
        { "a boolean of three bytes", { 1, 1, 1, 0, 'b' }, "()" },
        { "no zero before the type", { 'x', 'b' }, "()" },
        { "no type", { 7, 0 }, "()" },
        { "a type that is no type", { 0, 'q', '!' }, "()" },
        { "two types", { 1, 0, 'b', 'b' }, "()" },
        { "an indefinite type", { 0, 'r' }, "()" },
        { "nothing at all", {}, "()" },
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Client client;
        std::string received;
        client.onRequest = [&](BridgeConnection&, Message&& message) {
            // The type the bytes are read by, and the GVariant made of them when asked, agree.
            received = g_variant_get_type_string(message.payload.get());
            EXPECT_EQ(message.payload.type(), received);
        };
        auto connection = std::make_shared<BridgeConnection>(fds[0], client);
        std::vector<uint8_t> bytes(sizeof(MessageHeader));
        MessageHeader header { static_cast<uint32_t>(testCase.payload.size()),
            static_cast<uint16_t>(MessageKind::Invoke), 0, 7 };
        memcpy(bytes.data(), &header, sizeof(header));
        bytes.insert(bytes.end(), testCase.payload.begin(), testCase.payload.end());
        // Header and payload go out in a single write, so the one dispatchAvailable that follows
        // finds the whole message.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        connection->dispatchAvailable();
        // A type string is never empty, not even for an empty payload, so an empty value here
        // means that the handler did not run.
        EXPECT_FALSE(received.empty()) << "the request was not read";
        if (testCase.type) {
            EXPECT_EQ(received, testCase.type);
        }
        // Unlike a bad header, an unreadable payload does not end the connection: its length is
        // still known, so the next message can be found.
        EXPECT_TRUE(connection->isOpen());
        close(fds[1]);
    }
}

TEST_P(BridgeTransports, LargeMessagesBothWaysDoNotDeadlock)
{
    Pair pair(GetParam());
    // 4 MiB is more than a socket buffer normally holds, so neither direction can finish in one
    // write. The request gets through because the serving thread reads meanwhile, and the reply
    // because the left side reads during its wait.
    std::string large(4 * 1024 * 1024, 'x');
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        connection.sendReply(message.id, g_variant_new_string(large.c_str()));
    };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    auto reply
        = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string(large.c_str()), WaitMode::Blocking);
    stop = true;
    server.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(reply->get()).size(), large.size());
}

// A connection that keeps reading after each request must still hand the main context back while
// the other side calls without pause, or a page's tight loop would freeze the shell's window.
TEST_P(BridgeTransports, LingeringConnectionLeavesTheMainContextToOthersUnderAStreamOfCalls)
{
    Pair pair(GetParam());
    pair.rightClient.onRequest = [](BridgeConnection& connection, Message&& message) {
        connection.sendReply(message.id, g_variant_new_boolean(TRUE));
    };
    // The right end is served by this thread's main context and the left end is used by the caller
    // thread alone, so the calls and the timer compete for the same context.
    pair.right->setLingers(true);
    pair.right->startWatching();

    std::atomic<bool> stop { false };
    std::atomic<unsigned> answered { 0 };
    std::thread caller([&] {
        while (!stop && pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_boolean(TRUE), WaitMode::Blocking))
            ++answered;
    });

    unsigned ticks = 0;
    guint timer = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            ++*static_cast<unsigned*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    gint64 end = g_get_monotonic_time() + 300 * 1000;
    while (g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);

    // A caller waiting for its last answer sees the connection close.
    stop = true;
    // Nothing drives the right end any more, so a request still under way would get no answer.
    // Closing must come before the join: it makes the caller's sendRequest return empty, which
    // ends its loop.
    pair.right->close();
    caller.join();

    // Shows that there really was a stream of calls; without it the tick count would prove
    // nothing.
    EXPECT_GT(answered.load(), 100u);
    // Every 5 ms over 300 ms: 60 at most; a connection that kept the context would leave it at 0.
    EXPECT_GT(ticks, 10u);
}

// The shell's way of waiting for a page: everything else on its main context goes on meanwhile
// (the engine's own messages, timers, signals), and a page that stays silent is given up on.
TEST_P(BridgeTransports, AnEventLoopWaitServesTheMainContextUntilTheReplyComes)
{
    Pair pair(GetParam());
    pair.left->startWatching();
    Message request {};
    bool received = false;
    pair.rightClient.onRequest = [&](BridgeConnection&, Message&& message) {
        // The message is moved out of the handler because the timer needs its id after the handler
        // has returned. No reply is sent here, so the left side keeps waiting.
        request = std::move(message);
        received = true;
    };
    pair.right->startWatching();
    // The peer answers only from a timer: a wait that served nothing else would never see it.
    int timersRun = 0;
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_REMOVE;
        },
        &timersRun);
    g_timeout_add(
        60,
        [](gpointer data) -> gboolean {
            auto& pair = *static_cast<std::pair<Pair*, Message*>*>(data);
            pair.first->right->sendReply(pair.second->id, g_variant_new_string("late"));
            return G_SOURCE_REMOVE;
        },
        new std::pair<Pair*, Message*>(&pair, &request));
    auto reply = pair.left->sendRequest(
        MessageKind::DispatchEvent, 0, g_variant_new_string("pluginShow"), WaitMode::EventLoop);
    EXPECT_TRUE(received);
    // The 20 ms timer is due before the 60 ms one that replies, so it must have run exactly once
    // by the time the wait returns.
    EXPECT_EQ(timersRun, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(reply->get()), "late");
}

TEST_P(BridgeTransports, ASilentPeerIsGivenUpOnAndItsLateReplyDropped)
{
    Pair pair(GetParam());
    pair.left->startWatching();
    Message request {};
    pair.rightClient.onRequest = [&](BridgeConnection&, Message&& message) { request = std::move(message); };
    pair.right->startWatching();
    // Both ways of waiting have to keep the same limit. The 200'000 is in microseconds, the unit
    // of g_get_monotonic_time, so the call may not give up before 0.2 seconds have passed.
    for (auto mode : { WaitMode::EventLoop, WaitMode::Blocking }) {
        auto started = g_get_monotonic_time();
        auto reply = pair.left->sendRequest(
            MessageKind::DispatchEvent, 0, g_variant_new_string("pluginUninit"), mode, 200'000);
        EXPECT_FALSE(reply);
        EXPECT_GE(g_get_monotonic_time() - started, 200'000);
        EXPECT_TRUE(pair.left->isOpen());
        // Answered after all: nobody waits for it, and nothing breaks.
        pair.right->sendReply(request.id, g_variant_new_string("too late"));
        // Runs whatever is ready without blocking, so that the left end has read the late reply
        // before it is checked for being open.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        EXPECT_TRUE(pair.left->isOpen());
    }
}

TEST_P(BridgeTransports, AsynchronousRequestsAreAnsweredInAnyOrderOrFailedWhenTheConnectionCloses)
{
    Pair pair(GetParam());
    std::vector<Message> requests;
    pair.rightClient.onRequest = [&](BridgeConnection&, Message&& message) { requests.push_back(std::move(message)); };
    std::vector<std::string> answers;
    // An error reply and a closed connection both reach the callback as an empty Reply, and both
    // are recorded as "none".
    auto record = [&](Reply&& reply) { answers.push_back(reply ? text(reply->get()) : "none"); };
    for (const char* name : { "first", "second", "third" })
        EXPECT_NE(pair.left->sendRequest(MessageKind::Notify, DeliverWhenIdle, g_variant_new_string(name), record), 0u);
    pair.right->dispatchAvailable();
    // One dispatch reads all three requests. The handler keeps them unanswered, so the test can
    // choose the order of the replies.
    ASSERT_EQ(requests.size(), 3u);
    pair.right->sendReply(requests[1].id, g_variant_new_string("second answered"));
    pair.right->sendErrorReply(requests[0].id);
    pair.left->dispatchAvailable();
    EXPECT_EQ(answers, (std::vector<std::string> { "second answered", "none" }));
    // The third request is still open at this point. Once the left side notices the close, its
    // callback runs with an empty reply, which adds the second "none".
    pair.right->close();
    pair.left->dispatchAvailable();
    EXPECT_EQ(answers, (std::vector<std::string> { "second answered", "none", "none" }));
    // A closed connection answers at once.
    EXPECT_EQ(pair.left->sendRequest(MessageKind::Notify, 0, g_variant_new_string("after"), record), 0u);
    EXPECT_EQ(answers.size(), 4u);
}

TEST_P(BridgeTransports, WritesThatTheSocketCannotTakeWaitInOrderWithoutBlocking)
{
    Pair pair(GetParam());
    std::vector<std::string> received;
    pair.rightClient.onRequest = [&](BridgeConnection&, Message&& message) {
        gsize length = 0;
        auto* data = static_cast<const char*>(g_variant_get_fixed_array(message.payload.get(), &length, 1));
        // The first 8 bytes are enough, as the leading digit identifies the message: message 3
        // arrives as "3xxxxxxx".
        received.push_back(std::string(data, std::min<gsize>(length, 8)));
    };
    // Far more than any socket buffer, sent with nobody reading: each send returns at once.
    std::string large(512 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
        std::string body = std::to_string(i) + large;
        EXPECT_TRUE(pair.left->send(MessageKind::Log, 0, newWireString(body.data(), body.size())));
    }
    std::atomic<bool> stop { false };
    auto reader = serve(pair.right, stop);
    // The queue leaves as the peer reads, while this side waits for something else.
    pair.left->waitUntil([&] { return false; }, WaitMode::Blocking, 300'000);
    stop = true;
    reader.join();
    ASSERT_EQ(received.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(received[i][0], '0' + i);
}

// A peer that writes requests and never reads their answers: the answering side stops reading it
// while its answers wait past the bound, and closes it once that has lasted the grace.
TEST_P(BridgeTransports, APeerThatNeverTakesItsAnswersIsHeldBackThenClosed)
{
    Pair pair(GetParam());
    constexpr size_t limit = 256 * 1024;
    pair.right->setOutputBacklogLimit(limit, 100'000);
    // Four answers of 64 KiB fill the bound of 256 KiB, and their framing takes them past it. With
    // three queued another request may still be read; after the fourth, reading stops until the
    // backlog shrinks.
    std::string answer(64 * 1024, 'a');
    size_t largestBacklog = 0;
    int answered = 0;
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        // Measured before this answer is added, so it is the backlog at the moment the request was
        // let in. The queue itself may pass the limit by the answer that follows.
        largestBacklog = std::max(largestBacklog, connection.queuedOutputBytes());
        connection.sendReply(message.id, g_variant_new_string(answer.c_str()));
        ++answered;
    };
    pair.right->startWatching();
    constexpr int requests = 5000;
    for (int i = 0; i < requests && !pair.rightClient.isClosed; ++i) {
        // The callback form does not wait, and the left end is neither watched nor dispatched, so
        // it never takes an answer off the connection.
        pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("call"), [](Reply&&) {});
        while (g_main_context_iteration(nullptr, FALSE)) { }
    }
    EXPECT_LE(largestBacklog, limit) << "a request was read while the answers waited past the bound";
    EXPECT_LT(answered, requests) << "the peer was read on";
    bool gaveUp = false;
    // The loop below blocks in the main context. This timer wakes it after 20 seconds at the
    // latest, so a connection that is never closed fails the check and does not hang the run.
    GSourcePtr guard(g_timeout_source_new_seconds(20));
    g_source_set_callback(
        guard.get(),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &gaveUp, nullptr);
    g_source_attach(guard.get(), nullptr);
    while (!pair.rightClient.isClosed && !gaveUp)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(pair.rightClient.isClosed);
}

// The bound is on the backlog, not on one message: a peer that reads gets answers of any size.
TEST_P(BridgeTransports, APeerThatTakesItsAnswersGetsAnswersLargerThanTheBound)
{
    Pair pair(GetParam());
    constexpr size_t limit = 256 * 1024;
    pair.right->setOutputBacklogLimit(limit, 100'000);
    // One answer is twelve times the bound, so the backlog passes it in each round. The connection
    // must stay open because the left side's wait keeps taking the bytes.
    std::string large(3 * 1024 * 1024, 'x');
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        connection.sendReply(message.id, g_variant_new_string(large.c_str()));
    };
    std::atomic<bool> stop { false };
    auto server = serve(pair.right, stop);
    for (int i = 0; i < 8; ++i) {
        auto reply = pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("read"), WaitMode::Blocking);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text(reply->get()).size(), large.size());
    }
    stop = true;
    server.join();
    EXPECT_TRUE(pair.right->isOpen());
    EXPECT_FALSE(pair.rightClient.isClosed);
}

// Runs each TEST_P once for each transport. The returned word ends the test's name, as in
// Transports/BridgeTransports.RequestGetsItsReply/Socket.
INSTANTIATE_TEST_SUITE_P(Transports, BridgeTransports, testing::Values(Transport::Socket, Transport::SharedMemory),
    [](const testing::TestParamInfo<Transport>& info) {
        return info.param == Transport::Socket ? "Socket" : "SharedMemory";
    });

TEST(BridgeConnection, AReplyThatBringsRingsNobodyAskedForClosesTheConnection)
{
    Pair pair;
    pair.rightClient.onRequest = [](BridgeConnection& connection, Message&& message) {
        // Replies with rings although the request's flags were 0. The left side must check the
        // reply against what it asked for: it fails the pending callback with an empty reply and
        // closes.
        connection.sendReplySharingMemory(message.id, g_variant_new_string("rings"));
    };
    std::string answer;
    pair.left->sendRequest(MessageKind::Invoke, 0, g_variant_new_string("plain"),
        [&](Reply&& reply) { answer = reply ? text(reply->get()) : "none"; });
    pair.right->dispatchAvailable();
    pair.left->dispatchAvailable();
    EXPECT_EQ(answer, "none");
    EXPECT_FALSE(pair.left->isOpen());
    EXPECT_TRUE(pair.leftClient.isClosed);
}

TEST(BridgeConnection, APeerThatSentMoreAfterAskingStaysOnTheSocket)
{
    // What follows the request on the socket would be taken for wake-ups: no rings then.
    Pair pair;
    std::vector<std::string> received;
    pair.rightClient.onRequest = [&](BridgeConnection& connection, Message&& message) {
        received.push_back(text(message.payload.get()));
        if (message.flags & SharesMemory)
            connection.sendReplySharingMemory(message.id, g_variant_new_string("rings"));
    };
    std::string answer;
    pair.left->sendRequest(MessageKind::Hello, SharesMemory, g_variant_new_string("token"),
        [&](Reply&& reply) { answer = reply ? text(reply->get()) : "none"; });
    // Sent before the right side has read anything, so these bytes already lie behind the request
    // when its handler runs. The reply then arrives as an ordinary one, and both ends agree that
    // no memory is shared.
    pair.left->send(MessageKind::Log, 0, g_variant_new_string("right behind"));
    pair.right->dispatchAvailable();
    pair.left->dispatchAvailable();
    EXPECT_EQ(answer, "rings");
    EXPECT_EQ(received, (std::vector<std::string> { "token", "right behind" }));
    EXPECT_FALSE(pair.left->sharesMemory());
    EXPECT_FALSE(pair.right->sharesMemory());
    EXPECT_TRUE(pair.left->isOpen());
}

TEST(BridgeConnection, AReplyFromAPeerThatWasAskedNothingClosesTheConnection)
{
    Pair pair;
    pair.right->setRefusesReplies(true);
    std::vector<std::string> received;
    pair.rightClient.onRequest
        = [&](BridgeConnection&, Message&& message) { received.push_back(text(message.payload.get())); };
    pair.left->send(MessageKind::Hello, 0, g_variant_new_string("hello"));
    pair.left->sendReply(1, g_variant_new_string("an answer to nothing"));
    pair.left->send(MessageKind::Log, 0, g_variant_new_string("after the reply"));
    // All three messages are already waiting, and this one call meets them in order: the first is
    // delivered, the reply closes the connection, and the third must not reach the handler.
    pair.right->dispatchAvailable();
    EXPECT_EQ(received, (std::vector<std::string> { "hello" }));
    EXPECT_FALSE(pair.right->isOpen());
    EXPECT_TRUE(pair.rightClient.isClosed);
}

TEST(BridgeConnection, TheInputBufferGrowsWithWhatArrivesNotWithWhatAHeaderAnnounces)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Client client;
    auto connection = std::make_shared<BridgeConnection>(fds[0], client);
    // Announces 200 MiB while only 100 payload bytes follow. Reserving what the header claims
    // would break the 1 MiB check below, and rejecting the header would break the isOpen check.
    MessageHeader header { 200u * 1024 * 1024, static_cast<uint16_t>(MessageKind::Invoke), 0, 1 };
    std::vector<uint8_t> bytes(sizeof(header) + 100, 0);
    memcpy(bytes.data(), &header, sizeof(header));
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    connection->dispatchAvailable();
    EXPECT_TRUE(connection->isOpen()) << "the message is within the limit, and not whole yet";
    EXPECT_LE(connection->inputCapacity(), 1024u * 1024);
    close(fds[1]);
}

namespace {

// A peer of the shell's own server, in this process: its waits serve the server too.
struct ServerPeer {
    Client client;
    std::shared_ptr<BridgeConnection> connection;
    ServerPeer()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        auto& path = BridgeServer::shared().socketPath();
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The kernel completes the connect as soon as the listening socket has room in its queue,
        // so it succeeds here before the server has had a turn to accept.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        connection = std::make_shared<BridgeConnection>(fd, client);
        connection->startWatching();
    }
    // Whether the server answers the token; false when it closes the connection instead.
    bool showToken()
    {
        Messages::Hello hello { BridgeServer::shared().token() };
        // The limit is 5 seconds. Running into it gives false as well, just like a refusal, which
        // is why the tests also check isClosed after a false result.
        return connection->sendRequest(MessageKind::Hello, 0, hello.write(), WaitMode::EventLoop, 5'000'000)
            .has_value();
    }
};

class BridgeServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BridgeServer::shared().listen()); }
    void TearDown() override
    {
        BridgeServer::shared().shutdown();
        // The server hears the peers' ends, and lets them go.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) { }
    }
};

}

TEST_F(BridgeServerTest, APeerWithoutTheTokenIsClosedAtItsFirstMessageButHello)
{
    ServerPeer stranger;
    stranger.connection->sendReply(1, g_variant_new_string("an answer to nothing"));
    EXPECT_FALSE(stranger.showToken()) << "the token came too late: the reply closed the connection";
    EXPECT_TRUE(stranger.client.isClosed);
    // A second peer with the proper token shows that turning the stranger away did not stop the
    // server from admitting others.
    ServerPeer peer;
    EXPECT_TRUE(peer.showToken());
}

TEST_F(BridgeServerTest, OnlyAFewPeersHoldTheTokenAtOnce)
{
    // Held by pointer because each connection refers to the client inside its peer; the peers must
    // keep their addresses while the vector grows and is erased from.
    std::vector<std::unique_ptr<ServerPeer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<ServerPeer>());
        EXPECT_TRUE(peers.back()->showToken()) << "peer " << i;
    }
    ServerPeer oneTooMany;
    EXPECT_FALSE(oneTooMany.showToken());
    EXPECT_TRUE(oneTooMany.client.isClosed);
    // A web process that ends makes room for the next.
    peers.front()->connection->close();
    peers.erase(peers.begin());
    bool admitted = false;
    // The server learns of the close only when the main context runs, so the first newcomers may
    // still be refused. Each attempt waits in the event loop, which gives the server its turn, and
    // uses a new peer because a refused one is closed.
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        peers.push_back(std::make_unique<ServerPeer>());
        admitted = peers.back()->showToken();
    }
    EXPECT_TRUE(admitted);
}
