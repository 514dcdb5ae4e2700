/*
 * Turns the shell's handshake answer into two matching forms in one pass: per-class flags for
 * native lookups by method index, and a JSON array of member names and indexes for the bootstrap
 * script. A class's position in the answer is its index in both, so neither may skip or reorder
 * one.
 */
#include "platform/webext/ClassDescriptions.h"
#include "platform/web/bridge/Messages.h"

namespace Foyer {

namespace {

    void appendQuoted(GString* json, std::string_view text)
    {
        GCharPtr escaped(g_strescape(std::string(text).c_str(), nullptr));
        g_string_append_printf(json, "\"%s\"", escaped.get());
    }

}

std::optional<ClassDescriptions> readClassDescriptions(const MessagePayload& answer)
{
    auto reply = Messages::HelloReply::read(answer);
    if (!reply)
        return std::nullopt;
    ClassDescriptions descriptions;
    GStringPtr ownedJSON(g_string_new("["));
    GString* json = ownedJSON.get();
    for (auto& shellClass : reply->classes) {
        ClassDescription description;
        // The class is pushed only at the end of the loop body, so an empty vector here means the
        // first class, which takes no comma.
        g_string_append(json, descriptions.classes.empty() ? "{\"name\":" : ",{\"name\":");
        appendQuoted(json, shellClass.name);
        g_string_append_printf(
            json, ",\"callable\":%s,\"members\":{", shellClass.answersDefaultMethod ? "true" : "false");
        // Methods and fields share one JSON object, so the flag carries over from the first loop
        // to the second.
        bool firstMember = true;
        for (auto& method : shellClass.methods) {
            // Indexes may arrive in any order or with gaps: index 3 first gives four entries, 0 to
            // 2 false. Both vectors grow together, so one size check serves both.
            if (description.methodKeepsEventLoopRunning.size() <= method.index) {
                description.methodKeepsEventLoopRunning.resize(method.index + 1);
                description.methodSilencesNotices.resize(method.index + 1);
            }
            description.methodKeepsEventLoopRunning[method.index] = method.keepsEventLoopRunning;
            description.methodSilencesNotices[method.index] = method.silencesNotices;
            g_string_append(json, firstMember ? "" : ",");
            appendQuoted(json, method.name);
            g_string_append_printf(json, ":[0,%u]", method.index);
            firstMember = false;
        }
        for (auto& field : shellClass.fields) {
            g_string_append(json, firstMember ? "" : ",");
            appendQuoted(json, field.name);
            // The leading number tells the kinds apart: method 2 is written [0,2], a read-only
            // field 2 is [1,2,false].
            g_string_append_printf(json, ":[1,%u,%s]", field.index, field.isSettable ? "true" : "false");
            firstMember = false;
        }
        g_string_append(json, "}}");
        descriptions.classes.push_back(std::move(description));
        descriptions.relayScripts.insert(
            descriptions.relayScripts.end(), shellClass.relayScripts.begin(), shellClass.relayScripts.end());
    }
    g_string_append(json, "]");
    descriptions.text = json->str;
    return descriptions;
}

}
