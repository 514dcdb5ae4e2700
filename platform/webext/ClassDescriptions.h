#pragma once

#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// What one class of shell object shows pages, as the shell described it in its handshake answer.
struct ClassDescription {
    std::vector<bool> methodKeepsEventLoopRunning; // by method index
    // Methods after which no notification already on its way may reach the page (a download's
    // "pause" and "cancel"); their reply names the object's last run so silenced.
    std::vector<bool> methodSilencesNotices;

    bool keepsEventLoopRunning(size_t method) const
    {
        return method < methodKeepsEventLoopRunning.size() && methodKeepsEventLoopRunning[method];
    }
    bool silencesNotices(size_t method) const
    {
        return method < methodSilencesNotices.size() && methodSilencesNotices[method];
    }
};

struct ClassDescriptions {
    // By class index, as the wire names them.
    std::vector<ClassDescription> classes;
    // The same for the bootstrap script: names and indexes of every class's members, as JSON.
    std::string text;
};

// The shell's description of its classes (a(sa(subb)a(sub)b): name, methods with their index and
// flags, visible fields with their index and writability, whether it is callable); none when it is
// of another form.
std::optional<ClassDescriptions> readClassDescriptions(GVariant*);

}
