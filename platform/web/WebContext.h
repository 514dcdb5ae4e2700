#pragma once

#include "platform/web/bridge/RequestPolicy.h"
#include <string>
#include <vector>

namespace Foyer {

// The process-wide web engine: one web process for every extension view, the page sandbox, the
// bridge to the web process extension.
class WebContext {
public:
    static WebContext& shared();

    // Before the first view: the documents inside `trustedFolders` (the extensions' folders, which
    // need not exist yet) get the `installer` global; the pages' process may read all of
    // `temporaryDirectory`. Makes the bridge's private directory. False when the bridge cannot be
    // set up.
    bool initialize(const std::string& temporaryDirectory, std::vector<std::string> trustedFolders);
    const std::vector<std::string>& trustedFolders() const { return m_requestPolicy.trustedFolders; }
    // What the pages may load beside the bridge; the web process extension holds the same.
    const RequestPolicy& requestPolicy() const { return m_requestPolicy; }

    // An author's edit-reload run: every view has the web inspector. Set before the first view.
    void setDevelopmentMode(bool isOn) { m_isDevelopmentMode = isOn; }
    bool isDevelopmentMode() const { return m_isDevelopmentMode; }
    // Starts the web process, which loads its extension, before any view needs it, so that the
    // first page's load does not wait for either. After initialize.
    void prewarm();

    // Removes the bridge's directory; the process is about to end.
    void shutdown();

private:
    WebContext() = default;
    RequestPolicy m_requestPolicy;
    bool m_isDevelopmentMode { false };
};

}
