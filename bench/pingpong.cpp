// The floor for any cross-process call here: a bare UNIX-socket ping-pong between two processes.
// Prints the median round trip in microseconds over batches.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    int roundTrips = argc > 1 ? atoi(argv[1]) : 100000;
    constexpr int batch = 1000;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        return 1;
    char message[64] = {};
    pid_t child = fork();
    if (!child) {
        close(fds[0]);
        while (read(fds[1], message, sizeof(message)) == sizeof(message)) {
            if (write(fds[1], message, sizeof(message)) != sizeof(message))
                break;
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<double> perCall;
    for (int done = 0; done < roundTrips; done += batch) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) {
            if (write(fds[0], message, sizeof(message)) != sizeof(message) || read(fds[0], message, sizeof(message)) != sizeof(message))
                return 1;
        }
        std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        perCall.push_back(elapsed.count() / batch);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::sort(perCall.begin(), perCall.end());
    printf("%.2f\n", perCall[perCall.size() / 2]);
    return 0;
}
