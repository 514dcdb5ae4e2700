#pragma once

#include "platform/web/ScriptClass.h"

namespace Foyer {

// What each class of shell object shows to page scripts, and under which names.
const ScriptClass& installerExtensionScriptClass();
const ScriptClass& dictionaryScriptClass();
const ScriptClass& archiveObjectScriptClass();
const ScriptClass& downloadObjectScriptClass();

// Every class scripts can meet, registered with the bridge in one order.
void registerScriptClasses();

}
