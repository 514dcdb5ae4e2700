#include "platform/webext/ClassDescriptions.h"
#include "platform/web/bridge/BridgeMessage.h"

namespace Foyer {

namespace {

    void appendQuoted(GString* json, const char* text)
    {
        GCharPtr escaped(g_strescape(text, nullptr));
        g_string_append_printf(json, "\"%s\"", escaped.get());
    }

}

std::optional<ClassDescriptions> readClassDescriptions(GVariant* answer)
{
    if (!answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("a(sa(subb)a(sub)b)")))
        return std::nullopt;
    ClassDescriptions descriptions;
    GStringPtr ownedJSON(g_string_new("["));
    GString* json = ownedJSON.get();
    GVariantIter classIterator;
    g_variant_iter_init(&classIterator, answer);
    const char* className;
    GVariantIter* methods;
    GVariantIter* fields;
    gboolean callable;
    while (g_variant_iter_next(&classIterator, "(&sa(subb)a(sub)b)", &className, &methods, &fields, &callable)) {
        ClassDescription description;
        g_string_append(json, descriptions.classes.empty() ? "{\"name\":" : ",{\"name\":");
        appendQuoted(json, className);
        g_string_append_printf(json, ",\"callable\":%s,\"members\":{", callable ? "true" : "false");
        const char* name;
        guint32 index;
        gboolean flag;
        gboolean silences;
        bool firstMember = true;
        while (g_variant_iter_next(methods, "(&subb)", &name, &index, &flag, &silences)) {
            if (description.methodKeepsEventLoopRunning.size() <= index) {
                description.methodKeepsEventLoopRunning.resize(index + 1);
                description.methodSilencesNotices.resize(index + 1);
            }
            description.methodKeepsEventLoopRunning[index] = flag;
            description.methodSilencesNotices[index] = silences;
            g_string_append(json, firstMember ? "" : ",");
            appendQuoted(json, name);
            g_string_append_printf(json, ":[0,%u]", index);
            firstMember = false;
        }
        while (g_variant_iter_next(fields, "(&sub)", &name, &index, &flag)) {
            g_string_append(json, firstMember ? "" : ",");
            appendQuoted(json, name);
            g_string_append_printf(json, ":[1,%u,%s]", index, flag ? "true" : "false");
            firstMember = false;
        }
        g_string_append(json, "}}");
        g_variant_iter_free(methods);
        g_variant_iter_free(fields);
        descriptions.classes.push_back(std::move(description));
    }
    g_string_append(json, "]");
    descriptions.text = json->str;
    return descriptions;
}

}
