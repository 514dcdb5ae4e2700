#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace Foyer {

// An X server of the process's own (Xvfb), for a run that has no display to show on: started on
// a display number the server finds free itself, open only to clients holding the cookie it was
// given (its socket is reachable by every local user), in a session of its own so that signals
// to the shell's process group pass it by, and ended with the process, also when the process is
// killed.
class PrivateDisplay {
public:
    // Started and made the display of this process (DISPLAY, XAUTHORITY); none, with the reason,
    // when Xvfb cannot be run or does not come up.
    static std::unique_ptr<PrivateDisplay> start(std::string& reason);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N".
    const std::string& name() const { return m_name; }

private:
    PrivateDisplay() = default;
    void stopServer();

    std::string m_directory;
    std::string m_authorityFile;
    std::string m_name;
    pid_t m_server { -1 };
};

}
