/*
 * Runs functions on GLib's default main context for other threads, which either block until the
 * work reports completion or just queue it with dispatch. runAndWait wraps its work in the
 * completion form, and that form sleeps on one condition shared by all waiters. The stop flag is
 * never cleared, so stopping is final.
 */
#include "platform/foundation/MainThread.h"

#include <atomic>
#include <condition_variable>
#include <glib.h>
#include <memory>
#include <mutex>

namespace Foyer {

namespace {

    // Guards isDone in each hand-over and the change of s_stopped.
    std::mutex s_lock;
    std::condition_variable s_condition;
    std::atomic<bool> s_stopped { false };

    struct HandOver {
        std::function<void(std::function<void()>)> work;
        bool isDone { false };
    };

}

bool MainThread::runAndWait(std::function<void()> work)
{
    return runAndWaitForCompletion([work = std::move(work)](std::function<void()> done) {
        work();
        done();
    });
}

bool MainThread::runAndWaitForCompletion(std::function<void(std::function<void()> done)> work)
{
    if (s_stopped)
        return false;
    // Shared with the main loop, which may finish it after this thread has given up waiting.
    auto handOver = std::make_shared<HandOver>();
    handOver->work = std::move(work);
    // The callback takes a plain pointer, so it gets its own heap-held reference, which the
    // destroy notification deletes.
    auto* pending = new std::shared_ptr<HandOver>(handOver);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto handOver = *static_cast<std::shared_ptr<HandOver>*>(data);
            auto done = [handOver] {
                {
                    std::lock_guard lock(s_lock);
                    handOver->isDone = true;
                }
                s_condition.notify_all();
            };
            // Work queued before the stop but reached after it is skipped.
            if (s_stopped)
                done();
            else
                handOver->work(done);
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::shared_ptr<HandOver>*>(data); });

    std::unique_lock lock(s_lock);
    s_condition.wait(lock, [&] { return handOver->isDone || s_stopped; });
    return handOver->isDone && !s_stopped;
}

void MainThread::dispatch(std::function<void()> work)
{
    // An idle source is always queued, so the work never runs inside this call.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void MainThread::stopHandOvers()
{
    {
        // Taking the lock keeps a waiter from missing the wake-up between testing the flag and
        // falling asleep.
        std::lock_guard lock(s_lock);
        s_stopped = true;
    }
    s_condition.notify_all();
}

bool MainThread::handOversStopped() { return s_stopped; }

}
