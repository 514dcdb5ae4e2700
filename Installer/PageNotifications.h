#pragma once

#include "platform/web/WebView.h"
#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// One notification a page hears of a job, a download or a command. A page that set the callback
// field hears it through the relay function, which calls the field with the object and the
// arguments named here; one that did not hears the DOM event instead. Names are what pages see.
struct PageNotificationKind {
    std::string_view className;
    std::string_view callbackField;
    std::string_view relayFunction;
    // What the callback receives after the object itself.
    std::span<const std::string_view> argumentNames;
    std::string_view eventName;
    // A data notice: the page is not waited for, only kept from falling far behind.
    bool isStreamed { false };
    // An extraction's thread waits on its notices, so they go on reaching pages while the shell
    // quits; the others stop at "pluginUninit".
    bool isHeardWhileQuitting { false };
};

namespace PageNotifications {

    namespace Arguments {
        inline constexpr std::array<std::string_view, 0> none {};
        inline constexpr auto extractionProgress
            = std::to_array<std::string_view>({ "entriesDone", "entriesTotal", "bytesDone", "bytesTotal" });
        inline constexpr auto downloadData = std::to_array<std::string_view>({ "length" });
        inline constexpr auto downloadFailure = std::to_array<std::string_view>({ "error" });
        inline constexpr auto commandOutput = std::to_array<std::string_view>({ "line", "stream" });
        inline constexpr auto commandCompletion = std::to_array<std::string_view>({ "status" });
    }

    inline constexpr bool streamed = true;
    inline constexpr bool heardWhileQuitting = true;

    inline constexpr PageNotificationKind extractionStart { "ArchiveObject", "onStart", "_onExtractionStart",
        Arguments::none, "extractionStarted", !streamed, heardWhileQuitting };
    inline constexpr PageNotificationKind extractionFailure { "ArchiveObject", "onFailure", "_onExtractionFailure",
        Arguments::none, "extractionFailed", !streamed, heardWhileQuitting };
    inline constexpr PageNotificationKind extractionSuccess { "ArchiveObject", "onSuccess", "_onExtractionSuccess",
        Arguments::none, "extractionSucceeded", !streamed, heardWhileQuitting };
    inline constexpr PageNotificationKind extractionProgress { "ArchiveObject", "onProgress", "_onExtractionProgress",
        Arguments::extractionProgress, "extractionProgress", !streamed, heardWhileQuitting };
    inline constexpr PageNotificationKind extractionCompletion { "ArchiveObject", "onComplete", "_onExtractionComplete",
        Arguments::none, "extractionCompleted", !streamed, heardWhileQuitting };

    inline constexpr PageNotificationKind downloadStart { "DownloadObject", "onStart", "_onDownloadStart",
        Arguments::none, "downloadStarted" };
    // A data notice's event is the start's again, with what was received.
    inline constexpr PageNotificationKind downloadData { "DownloadObject", "onData", "_onDownloadData",
        Arguments::downloadData, "downloadStarted", streamed };
    inline constexpr PageNotificationKind downloadFailure { "DownloadObject", "onFailure", "_onDownloadFailure",
        Arguments::downloadFailure, "downloadFailed" };
    inline constexpr PageNotificationKind downloadSuccess { "DownloadObject", "onSuccess", "_onDownloadSuccess",
        Arguments::none, "downloadSuccess" };
    inline constexpr PageNotificationKind downloadCompletion { "DownloadObject", "onComplete", "_onDownloadComplete",
        Arguments::none, "downloadComplete" };

    inline constexpr PageNotificationKind commandOutput { "CommandObject", "onOutput", "_onCommandOutput",
        Arguments::commandOutput, "commandOutput", streamed };
    inline constexpr PageNotificationKind commandCompletion { "CommandObject", "onComplete", "_onCommandComplete",
        Arguments::commandCompletion, "commandCompleted" };

    // Every one, in the order their relays are defined in a page.
    inline constexpr std::array<const PageNotificationKind*, 12> all { &extractionStart, &extractionFailure,
        &extractionSuccess, &extractionCompletion, &extractionProgress, &downloadStart, &downloadData, &downloadFailure,
        &downloadSuccess, &downloadCompletion, &commandOutput, &commandCompletion };

}

// The relay function's definition a page evaluates before it can hear the notification.
std::string relayScript(const PageNotificationKind&);
// The relays of every notification objects of the class send.
std::vector<std::string> relayScripts(std::string_view className);

// Sends every notification of a job, a download or a command: the values are read now, which
// callback is set when the page hears it.
void sendPageNotification(WebView&, const PageNotificationKind&, ShellObject&, std::string eventScript,
    ScriptArguments relayArguments, NotificationCompletion);

// A completion for a sender that only needs to know the page is done with the notification.
NotificationCompletion whenHandled(std::function<void()> handled);

}
