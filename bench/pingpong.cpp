// The floor for any cross-process call here: a bare UNIX-socket ping-pong between two processes.
// Prints the median round trip in microseconds over batches.
//
//     bench_pingpong [ROUND_TRIPS] [--gtk | --poll | --shared] [--cpus ASKING,ANSWERING] [--work ASKING,ANSWERING]
//
// With --gtk the answering process waits in a GTK main loop with a shown window, as the shell
// does, instead of in read(2): the difference is what waiting in that loop costs a call. With
// --poll both sides wait as the bridge's two sides wait for an answer: reading without blocking,
// with sched_yield between tries, for up to 50 us, and only then in a blocking read. With --shared
// the message goes through memory both processes map, each side spinning on the other's count as
// the bridge's shared rings are read (a pause between looks, the processor offered every 32): the
// floor of that transport, whose round trip costs no system call. With --cpus
// the asking process runs on the first processor only and the answering one on the second: on a
// virtual machine a round trip between two processors may take twice as long as between two
// others, so a comparison is fair only on the same two. With --work each side keeps its processor
// busy for that many nanoseconds before each message it sends, as a page and the shell do their
// own part of a call: what the floor and that work together would cost.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t messageSize = 64;

bool s_polls = false;

// The --shared transport: one message and one count each way.
struct SharedMessages {
    struct Way {
        alignas(64) std::atomic<uint64_t> count;
        char message[messageSize];
    } ways[2];
};
SharedMessages* s_shared = nullptr;

void sendShared(int way, const char* message, uint64_t count)
{
    memcpy(s_shared->ways[way].message, message, messageSize);
    s_shared->ways[way].count.store(count, std::memory_order_release);
}

void receiveShared(int way, char* message, uint64_t count)
{
    for (unsigned looks = 1; s_shared->ways[way].count.load(std::memory_order_acquire) < count; ++looks) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (!(looks % 32))
            sched_yield();
    }
    memcpy(message, s_shared->ways[way].message, messageSize);
}
long s_askingWork = 0, s_answeringWork = 0;

void work(long nanoseconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    while (nanoseconds > 0 && std::chrono::steady_clock::now() < end) { }
}

// One whole message, the way the chosen side waits for it.
bool receive(int fd, char* message)
{
    if (s_polls) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        do {
            ssize_t count = recv(fd, message, messageSize, MSG_DONTWAIT);
            if (count == static_cast<ssize_t>(messageSize))
                return true;
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            if (count > 0)
                return recv(fd, message + count, messageSize - count, MSG_WAITALL)
                    == static_cast<ssize_t>(messageSize - count);
            sched_yield();
        } while (std::chrono::steady_clock::now() < deadline);
    }
    return recv(fd, message, messageSize, MSG_WAITALL) == static_cast<ssize_t>(messageSize);
}

void answerByReading(int fd)
{
    char message[messageSize];
    if (s_shared) {
        for (uint64_t count = 1;; ++count) {
            receiveShared(0, message, count);
            if (message[0])
                return;
            work(s_answeringWork);
            sendShared(1, message, count);
        }
    }
    while (receive(fd, message)) {
        work(s_answeringWork);
        if (write(fd, message, sizeof(message)) != sizeof(message))
            break;
    }
}

gboolean answerOne(gint fd, GIOCondition, gpointer)
{
    char message[messageSize];
    if (recv(fd, message, sizeof(message), MSG_DONTWAIT) != sizeof(message)
        || write(fd, message, sizeof(message)) != sizeof(message)) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void answerFromGtkMainLoop(int fd)
{
    if (!gtk_init_check(nullptr, nullptr))
        _exit(1);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_widget_show_all(window);
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), answerOne, nullptr);
    // The window is mapped before the first question.
    while (gtk_events_pending())
        gtk_main_iteration();
    char ready = 1;
    if (write(fd, &ready, 1) != 1)
        _exit(1);
    gtk_main();
}

}

void runOn(int processor)
{
    if (processor < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    if (sched_setaffinity(0, sizeof(set), &set))
        _exit(1);
}

int main(int argc, char** argv)
{
    int roundTrips = argc > 1 ? atoi(argv[1]) : 100000;
    bool inGtkMainLoop = false;
    int askingProcessor = -1, answeringProcessor = -1;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--gtk"))
            inGtkMainLoop = true;
        // With one processor the other side cannot answer while this one spins; the bridge does not.
        else if (!strcmp(argv[i], "--poll"))
            s_polls = sysconf(_SC_NPROCESSORS_ONLN) > 1;
        else if (!strcmp(argv[i], "--shared")) {
            void* mapping
                = mmap(nullptr, sizeof(SharedMessages), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (mapping == MAP_FAILED)
                return 1;
            s_shared = new (mapping) SharedMessages {};
        } else if (!strcmp(argv[i], "--work") && i + 1 < argc
            && sscanf(argv[++i], "%ld,%ld", &s_askingWork, &s_answeringWork) != 2)
            return 2;
        else if (!strcmp(argv[i], "--cpus") && i + 1 < argc
            && sscanf(argv[++i], "%d,%d", &askingProcessor, &answeringProcessor) != 2)
            return 2;
    }
    constexpr int batch = 1000;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        return 1;
    char message[messageSize] = {};
    pid_t child = fork();
    if (!child) {
        runOn(answeringProcessor);
        close(fds[0]);
        if (inGtkMainLoop)
            answerFromGtkMainLoop(fds[1]);
        else
            answerByReading(fds[1]);
        _exit(0);
    }
    runOn(askingProcessor);
    close(fds[1]);
    char ready;
    if (inGtkMainLoop && read(fds[0], &ready, 1) != 1)
        return 1;
    std::vector<double> perCall;
    uint64_t sent = 0;
    for (int done = 0; done < roundTrips; done += batch) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) {
            work(s_askingWork);
            if (s_shared) {
                sendShared(0, message, ++sent);
                receiveShared(1, message, sent);
            } else if (write(fds[0], message, sizeof(message)) != sizeof(message) || !receive(fds[0], message))
                return 1;
        }
        std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        perCall.push_back(elapsed.count() / batch);
    }
    if (s_shared) {
        // A message that begins with a non-zero byte ends the answering side.
        message[0] = 1;
        sendShared(0, message, ++sent);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::sort(perCall.begin(), perCall.end());
    printf("%.2f\n", perCall[perCall.size() / 2]);
    return 0;
}
