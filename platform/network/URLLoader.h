#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// Reads a whole resource synchronously: http and https through libsoup (no cache, redirections
// followed, certificate errors fail), file URLs through GIO. Signals keep being served while it
// waits, so the platform's quit command still ends start-up. No value on any failure; then
// `errorDescription`, when given, says why (the loading error's text, or the HTTP status).
std::optional<std::vector<uint8_t>> dataWithContentsOfURL(
    const std::string& url, std::string* errorDescription = nullptr);

}
