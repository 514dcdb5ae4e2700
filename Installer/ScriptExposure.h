#pragma once

#include "platform/web/ScriptClass.h"
#include <string_view>
#include <vector>

namespace Foyer {

// What each class of shell object shows to page scripts, and under which names.
const ScriptClass& installerExtensionScriptClass();
const ScriptClass& dictionaryScriptClass();
const ScriptClass& archiveObjectScriptClass();
const ScriptClass& downloadObjectScriptClass();
const ScriptClass& commandObjectScriptClass();

// The script names of Foyer's own calls of the `installer` object, beside the 51 of its table.
std::vector<std::string_view> foyerOwnScriptNames();

// Every class scripts can meet, registered with the bridge in one order.
void registerScriptClasses();

}
