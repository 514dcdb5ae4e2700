#include "platform/desktop/Window.h"
#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "Installer/StringArgument.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace Foyer {

namespace {

    // A number, or text that reads as one, as the preferences' sizes may be. Anything else is no
    // size: taken as 0 it would make a window of one pixel that the user cannot find.
    std::optional<double> sizeNumber(const ScriptValue& value)
    {
        if (auto* text = value.string(); text && text->find_first_not_of(" \t\n\r") == std::string::npos)
            return std::nullopt;
        double number = value.toNumber();
        if (!(value.isNumber() || value.isString()) || std::isnan(number))
            return std::nullopt;
        return number;
    }

    // The unsigned size of the call: nothing below 0, nothing beyond what it holds, no fraction.
    double unsignedSize(double number)
    {
        constexpr double largest = static_cast<double>(std::numeric_limits<uint64_t>::max());
        return number > 0 ? std::trunc(std::min(number, largest)) : 0;
    }

    // Null as every log line writes an argument.
    std::string loggedValue(const ScriptValue& value)
    {
        if (value.isNull())
            return StringArgument().logged();
        return value.isString() ? *value.string() : value.toDisplayString();
    }

}

void InstallerExtension::setWidth(const ScriptValue& width, const ScriptValue& height)
{
    auto widthNumber = sizeNumber(width);
    auto heightNumber = sizeNumber(height);
    if (!widthNumber || !heightNumber) {
        systemLog("setWidth:" + loggedValue(width) + " andHeight:" + loggedValue(height) + " has failed: not a number");
        return;
    }
    // The window clamps what the screen cannot hold; the call always returns.
    auto& window = m_appDelegate->window();
    window.setFrame({ 0, 0, unsignedSize(*widthNumber), unsignedSize(*heightNumber) });
    window.center();
}

void InstallerExtension::hideWindow()
{
    if (auto* window = Application::shared().mainWindow())
        window->orderOut();
}

void InstallerExtension::showWindow()
{
    auto& window = m_appDelegate->window();
    window.makeKeyAndOrderFront();
    window.center();
}

void InstallerExtension::setTitle(const std::string& title) { m_appDelegate->window().setTitle(title); }

}
