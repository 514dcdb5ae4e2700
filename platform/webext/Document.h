#pragma once

#include "platform/webext/JavaScriptCoreOwnership.h"
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace Foyer {

// One main-frame document of one page. Shared with the calls its scripts are making, which can
// outlive the page's move to another document.
struct Document : std::enable_shared_from_this<Document> {
    uint64_t pageId;
    GlobalContext context;
    // The bootstrap's functions.
    ProtectedValue wrap;
    ProtectedValue deref;
    ProtectedValue handleOf;
    ProtectedValue dateValue;
    ProtectedValue dispatch;
    ProtectedValue afterFrame;
    bool isCurrent { true };
    // The handles the shell gave out before this document: a notice of one such object that the
    // document never met comes from the document before it.
    uint64_t firstHandle { 0 };
    // The shell objects the page has a wrapper of, each with a weak reference to it: one per
    // object, so identity holds.
    struct Wrapper {
        uint32_t classIndex;
        uint64_t generation;
        ProtectedValue reference;
    };
    std::unordered_map<uint64_t, Wrapper> wrappers; // by shell handle
    struct Generation {
        uint64_t handle;
        uint32_t receipts;
    };
    std::unordered_map<uint64_t, Generation> generations;
    uint64_t nextGeneration { 1 };
};
using DocumentPtr = std::shared_ptr<Document>;

}
