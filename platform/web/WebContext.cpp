#include "platform/web/WebContext.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/SupportFiles.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/web/BridgeServer.h"
#include "platform/web/WebViewPrivate.h"
#include <gio/gio.h>
#include <vector>

namespace Foyer {

static WebKitWebContext* s_webKitContext;
static WebKitWebContext* s_remoteWebKitContext;
static bool s_canUseSandbox;

WebKitWebContext* sharedWebKitContext() { return s_webKitContext; }

WebContext& WebContext::shared()
{
    static WebContext context;
    return context;
}

// Told to both engines before their first view. WebKit takes its languages from LC_CTYPE and
// passes C.UTF-8 on to pages as "C", which Intl throws at; the user's message languages are what
// the pages, their osLanguage and the shell's own texts should agree on.
static void setPageLanguages(WebKitWebContext* context)
{
    auto languages = pageLanguages();
    std::vector<const char*> names;
    for (auto& language : languages)
        names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, names.data());
}

// WebKit aborts the whole shell when bubblewrap cannot make its sandbox (seen in a chroot whose
// root is no mount point), so find that out first, the way WebKit will run it.
static bool canUseSandbox()
{
    const char* arguments[] = { "bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-all",
        "--die-with-parent", "--", "/bin/true", nullptr };
    gint status = -1;
    gboolean spawned = g_spawn_sync(nullptr, const_cast<char**>(arguments), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    return spawned && g_spawn_check_wait_status(status, nullptr);
}

bool WebContext::initialize(const std::string& temporaryDirectory, std::vector<std::string> trustedFolders)
{
    if (s_webKitContext)
        return true;
    // Frames from elsewhere would run beside the bridge; only a bundle that says so gets them.
    m_requestPolicy = { std::move(trustedFolders), Bundle::mainBundle().infoFlag("FoyerAllowsRemoteFrames") };
    auto& server = BridgeServer::shared();
    if (!server.listen())
        return false;

    // Nothing of an installer's pages is kept on the user's disk.
    GObjectPtr<WebKitWebsiteDataManager> dataManager(webkit_website_data_manager_new_ephemeral());
    s_webKitContext
        = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dataManager.get(), nullptr));
    webkit_web_context_set_cache_model(s_webKitContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    setPageLanguages(s_webKitContext);

    webkit_web_context_set_web_extensions_directory(s_webKitContext, supportDirectory().c_str());
    GVariantBuilder folders;
    g_variant_builder_init(&folders, G_VARIANT_TYPE_STRING_ARRAY);
    for (auto& folder : m_requestPolicy.trustedFolders)
        g_variant_builder_add(&folders, "s", folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(s_webKitContext,
        g_variant_new("(ssasb)", server.socketPath().c_str(), server.token().c_str(), &folders,
            static_cast<gboolean>(m_requestPolicy.allowsRemoteFrames)));

    s_canUseSandbox = canUseSandbox();
    if (s_canUseSandbox) {
        webkit_web_context_set_sandbox_enabled(s_webKitContext, TRUE);
        // Both before the first view: WebKit refuses paths added later.
        webkit_web_context_add_path_to_sandbox(s_webKitContext, temporaryDirectory.c_str(), TRUE);
        webkit_web_context_add_path_to_sandbox(s_webKitContext, server.socketDirectory().c_str(), TRUE);
    } else
        systemLog("The page sandbox is unavailable on this system; pages run without it");
    return true;
}

WebKitWebContext* remoteWebKitContext()
{
    if (s_remoteWebKitContext || !s_webKitContext)
        return s_remoteWebKitContext;
    // No web process extension, no bridge token, none of the installer's files: what a remote
    // document runs in knows nothing of the installer.
    GObjectPtr<WebKitWebsiteDataManager> dataManager(webkit_website_data_manager_new_ephemeral());
    s_remoteWebKitContext
        = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dataManager.get(), nullptr));
    webkit_web_context_set_cache_model(s_remoteWebKitContext, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    setPageLanguages(s_remoteWebKitContext);
    if (s_canUseSandbox)
        webkit_web_context_set_sandbox_enabled(s_remoteWebKitContext, TRUE);
    return s_remoteWebKitContext;
}

void WebContext::prewarm()
{
    if (s_webKitContext)
        makeFirstWebView();
}

void WebContext::shutdown() { BridgeServer::shared().shutdown(); }

}
