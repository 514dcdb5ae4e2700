#pragma once

#include <cstdint>
#include <webkit2/webkit-web-extension.h>

namespace Foyer {

// A page hears of a failed script, style sheet or image, if it listens, but of no failed
// import or font: the engine tells of them all on its console alone. A handler of the page's
// "console-message-sent" that tells the shell's log of each, once per document.
void reportLoadFailure(WebKitWebPage*, WebKitConsoleMessage*, gpointer);
// The page has a new document, or is gone: what failed before is not said again.
void forgetLoadFailures(uint64_t pageId);

}
