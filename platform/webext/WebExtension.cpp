// The extension WebKit loads into every web process of the shell: it connects to the shell and
// hands each main-frame document to the extension as the page's script world is set up.

#include "platform/webext/Extension.h"
#include "platform/webext/LoadFailureReporting.h"
#include <csignal>
#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* webExtension, GVariant* userData)
{
    // A Ctrl+C in a terminal reaches the whole process group; only the shell may act on it, so the
    // pages still get their last event.
    signal(SIGINT, SIG_IGN);
    if (!userData || !g_variant_is_of_type(userData, G_VARIANT_TYPE("(ssasb)")))
        return;
    const char* socketPath;
    const char* token;
    GVariantIter* folders;
    gboolean allowsRemoteFrames;
    g_variant_get(userData, "(&s&sasb)", &socketPath, &token, &folders, &allowsRemoteFrames);
    Foyer::GVariantIterPtr ownedFolders(folders);
    Foyer::RequestPolicy policy { {}, static_cast<bool>(allowsRemoteFrames) };
    const char* folder;
    while (g_variant_iter_next(folders, "&s", &folder))
        policy.trustedFolders.emplace_back(folder);
    if (!Foyer::extension().connect(socketPath, token, std::move(policy))) {
        g_warning("Foyer: cannot reach the shell; pages get no installer object");
        return;
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
        G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
            Foyer::extension().windowObjectCleared(page, frame);
        }),
        nullptr);
    // WebKit marks the console signal as deprecated in this API, not in its successor's.
    g_signal_connect(webExtension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
        g_signal_connect(page, "console-message-sent", G_CALLBACK(Foyer::reportLoadFailure), nullptr);
        g_signal_connect(page, "send-request",
            G_CALLBACK(+[](WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) -> gboolean {
                return Foyer::extension().refusesRequest(page, request);
            }),
            nullptr);
        g_object_weak_ref(
            G_OBJECT(page), +[](gpointer pageId, GObject*) { Foyer::forgetLoadFailures(GPOINTER_TO_SIZE(pageId)); },
            GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    }),
        nullptr);
}
