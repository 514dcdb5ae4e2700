#include "Installer/Dictionary.h"
#include "Installer/InstallerExtension.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SupportFiles.h"
#include "platform/foundation/Task.h"

namespace Foyer {

namespace {

    // The disk image tool installed beside the shell; it takes the arguments and gives the answers
    // installer pages expect of "/usr/bin/hdiutil". It gets the shell's own environment.
    Task diskImageTool(std::vector<std::string> arguments)
    {
        Task task(supportDirectory() + "/foyer-diskimage");
        task.setArguments(std::move(arguments));
        return task;
    }

    TaskResult runTool(Task& task)
    {
        auto result = task.run([](const std::function<bool()>& done) { Application::shared().runNestedUntil(done); });
        if (!result.launched)
            systemLog("Could not run the disk image tool: " + result.errorDescription);
        return result;
    }

    // The tool's answer on standard output, as a property list.
    std::optional<PropertyValue> propertyListAnswer(Task& task)
    {
        auto result = runTool(task);
        std::string error;
        auto answer = parsePropertyList(result.output, &error);
        if (!answer)
            systemLog("Failed to serialize plist: " + error);
        return answer;
    }

    // "info": standard error shares the output pipe, so a tool that complains gives no answer.
    std::optional<PropertyValue> attachedImages()
    {
        Task task = diskImageTool({ "info", "-plist" });
        task.setStandardInput(Task::Input::Inherit);
        task.setStandardOutput(Task::Output::Capture);
        task.setStandardError(Task::ErrorOutput::SameAsOutput);
        return propertyListAnswer(task);
    }

    // A page's null arrives as an empty string: both name nothing, and the tool is then run
    // without the argument.
    void appendIfGiven(std::vector<std::string>& arguments, const std::string& argument)
    {
        if (!argument.empty())
            arguments.push_back(argument);
    }

}

ScriptValue InstallerExtension::attach(const std::string& path, bool noBrowse, bool noAutoOpen)
{
    if (path.empty())
        return {};
    std::vector<std::string> arguments { "attach" };
    if (noBrowse)
        arguments.push_back("-nobrowse");
    arguments.push_back(noAutoOpen ? "-noautoopen" : "-autoopen");
    arguments.push_back(path);

    Task task = diskImageTool(std::move(arguments));
    // Whatever the tool asks on its input is answered yes. Its status tells nothing: the answer
    // comes from the listing alone.
    task.setInputBytes("Y\n");
    task.setStandardOutput(Task::Output::Discard);
    task.setStandardError(Task::ErrorOutput::NullDevice);
    runTool(task);

    auto listing = attachedImages();
    auto* information = listing ? listing->dictionary() : nullptr;
    auto* imagesValue = information ? find(*information, "images") : nullptr;
    auto* images = imagesValue ? imagesValue->array() : nullptr;
    if (!images)
        return {};
    for (auto& imageValue : *images) {
        auto* image = imageValue.dictionary();
        auto* imagePath = image ? find(*image, "image-path") : nullptr;
        // Exactly the path given: no form of it is made equal to another.
        if (!imagePath || !imagePath->string() || *imagePath->string() != path)
            continue;
        auto* entitiesValue = find(*image, "system-entities");
        auto* entities = entitiesValue ? entitiesValue->array() : nullptr;
        if (!entities)
            return {};
        for (auto& entityValue : *entities) {
            auto* entity = entityValue.dictionary();
            auto* mountPoint = entity ? find(*entity, "mount-point") : nullptr;
            if (mountPoint && mountPoint->string())
                return ScriptValue(*mountPoint->string());
        }
    }
    return {};
}

int InstallerExtension::detach(const StringArgument& target)
{
    std::vector<std::string> arguments { "detach" };
    appendIfGiven(arguments, target);
    Task task = diskImageTool(std::move(arguments));
    task.setStandardInput(Task::Input::Inherit);
    task.setStandardOutput(Task::Output::Inherit);
    task.setStandardError(Task::ErrorOutput::Inherit);
    auto result = runTool(task);
    if (result.launched && !result.endedBySignal && !result.status)
        return 1;
    systemLog("Failed to unmount: " + target.logged());
    return 0;
}

ScriptValue InstallerExtension::diskImageInfo(const std::string& path)
{
    std::vector<std::string> arguments { "imageinfo", "-plist" };
    appendIfGiven(arguments, path);
    Task task = diskImageTool(std::move(arguments));
    task.setStandardInput(Task::Input::Inherit);
    task.setStandardOutput(Task::Output::Capture);
    task.setStandardError(Task::ErrorOutput::NullDevice);
    auto answer = propertyListAnswer(task);
    return answer ? Dictionary::scriptValue(*answer) : ScriptValue();
}

ScriptValue InstallerExtension::diskInfo()
{
    auto answer = attachedImages();
    return answer ? Dictionary::scriptValue(*answer) : ScriptValue();
}

}
