#pragma once

#include <JavaScriptCore/JavaScript.h>

namespace Foyer {

// The object of native functions the bootstrap gets in `context`: each call from a page's wrapper
// goes to the shell through them, in the name of the document whose scripts run in the context.
JSObjectRef makeBootstrapNatives(JSContextRef context);

}
