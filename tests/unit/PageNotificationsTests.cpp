#include "Installer/PageNotifications.h"
#include "Installer/ScriptExposure.h"
#include <gtest/gtest.h>

using namespace Foyer;

namespace {

struct ClassRelays {
    const ScriptClass& (*scriptClass)();
    std::vector<std::string> relays;
};

// The relay functions pages have always had defined for them, by the class whose notifications
// call them.
const std::vector<ClassRelays> expectedRelays = {
    { archiveObjectScriptClass,
        {
            "function _onExtractionStart(obj) {obj.onStart(obj);};",
            "function _onExtractionFailure(obj) {obj.onFailure(obj);};",
            "function _onExtractionSuccess(obj) {obj.onSuccess(obj);};",
            "function _onExtractionComplete(obj) {obj.onComplete(obj);};",
            "function _onExtractionProgress(obj, entriesDone, entriesTotal, bytesDone, bytesTotal) "
            "{obj.onProgress(obj, entriesDone, entriesTotal, bytesDone, bytesTotal);};",
        } },
    { downloadObjectScriptClass,
        {
            "function _onDownloadStart(obj) {obj.onStart(obj);};",
            "function _onDownloadData(obj, length) {obj.onData(obj, length);};",
            "function _onDownloadFailure(obj, error) {obj.onFailure(obj, error);};",
            "function _onDownloadSuccess(obj) {obj.onSuccess(obj);};",
            "function _onDownloadComplete(obj) {obj.onComplete(obj);};",
        } },
    { commandObjectScriptClass,
        {
            "function _onCommandOutput(obj, line, stream) {obj.onOutput(obj, line, stream);};",
            "function _onCommandComplete(obj, status) {obj.onComplete(obj, status);};",
        } },
    { installerExtensionScriptClass, {} },
    { dictionaryScriptClass, {} },
};

}

TEST(PageNotifications, EachClassCarriesTheRelaysOfItsNotifications)
{
    for (auto& [scriptClass, relays] : expectedRelays)
        EXPECT_EQ(scriptClass().relayScripts, relays) << scriptClass().className;
}

// A relay calls the field a page sets: a field scripts cannot see or write would never be called.
TEST(PageNotifications, EveryCallbackIsAFieldPagesCanSet)
{
    const ScriptClass* classes[]
        = { &archiveObjectScriptClass(), &downloadObjectScriptClass(), &commandObjectScriptClass() };
    for (auto* kind : PageNotifications::all) {
        const ScriptClass* owner = nullptr;
        for (auto* scriptClass : classes) {
            if (scriptClass->className == kind->className)
                owner = scriptClass;
        }
        ASSERT_TRUE(owner) << kind->relayFunction;
        std::string field(kind->callbackField);
        size_t index = owner->fieldIndex(field);
        ASSERT_LT(index, owner->fields.size()) << kind->relayFunction;
        EXPECT_TRUE(owner->fields[index].setter) << kind->relayFunction;
        EXPECT_FALSE(owner->isKeyExcludedFromWebScript(field.c_str())) << kind->relayFunction;
    }
}
