#pragma once

#include "platform/web/bridge/BridgeMessage.h"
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
    // The functions the shell's notices call, every class's in class order: a page with the
    // `installer` global evaluates them once it has it.
    std::vector<std::string> relayScripts;
};

// The shell's answer to the handshake (Messages::HelloReply); none when it is of another form.
std::optional<ClassDescriptions> readClassDescriptions(const MessagePayload&);

}
