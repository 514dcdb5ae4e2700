#pragma once

#include <chrono>
#include <functional>

namespace Foyer {

// Runs `work` on the main loop every `interval`, in any nesting of the loop, until destroyed.
// Main thread only.
class RepeatingTimer {
public:
    RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> work);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

private:
    std::function<void()> m_work;
    unsigned m_source { 0 };
};

}
