#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace Foyer {

// The script a page runs for a job's or a download's notification when it set no callback: it
// dispatches one CustomEvent on the document, whose detail carries the strings the page chose as
// data, never as code.
class EventScript {
public:
    explicit EventScript(std::string_view eventName);

    EventScript& string(std::string_view key, const std::string& value);
    template <std::integral Number> EventScript& number(std::string_view key, Number value)
    {
        return member(key, std::to_string(value));
    }
    std::string script() const;

private:
    EventScript& member(std::string_view key, const std::string& valueText);

    std::string m_eventName;
    std::string m_detail;
};

// The contents of a single-quoted JavaScript string literal that reads back as `text`.
std::string javaScriptStringContents(const std::string& text);

// An extraction job's event script: its source and destination.
std::string extractionEventScript(
    const std::string& eventName, const std::string& source, const std::string& destination);

}
