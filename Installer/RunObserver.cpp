/*
 * Supplies the observer for pages that belong to no run, so callers can report to a RunObserver
 * reference without testing for null. It drops what it is told and gives the answers that leave a
 * dialog to the person at the screen.
 */
#include "Installer/RunObserver.h"

namespace Foyer {

namespace {

    class NoRunObserver final : public RunObserver {
    public:
        void noteProgress() override { }
        void pageShown(const std::string&) override { }
        void downloadBegan(const void*, const std::string&, const std::string&) override { }
        void jobBegan(const void*, const std::string&, const std::string&) override { }
        void workEnded(const void*, const std::string&) override { }
        // Callers hand this 0 back to commandWrote and commandEnded, which ignore it, so commands
        // may share it.
        size_t commandBegan(const std::string&, const std::string&, std::vector<std::string>) override { return 0; }
        void commandWrote(size_t, std::string) override { }
        void commandEnded(size_t, int, std::optional<int>) override { }
        bool isUnattended() const override { return false; }
        // No answer means the dialog is to be shown, which fits isUnattended being false.
        std::optional<DialogAnswer> answer(
            DialogKind, const std::string&, const std::string&, const std::string&, const std::string&) override
        {
            return std::nullopt;
        }
        void recordAnswer(
            DialogKind, const std::string&, const std::string&, const std::string&, const std::string&) override
        {
        }
        void environmentChanged(const std::string&, std::optional<std::string>) override { }
        void recordLanguage(const std::string&) override { }
        std::optional<std::string> chooserPath(DialogKind, const std::string&, const std::string&) override
        {
            return std::nullopt;
        }
        std::optional<std::string> automationScript(const std::string&, const std::string&) override
        {
            return std::nullopt;
        }
        void setPageExitStatus(int, const std::string&) override { }
    };

}

RunObserver& RunObserver::none()
{
    // Stateless, so one serves every page made outside a run.
    static NoRunObserver observer;
    // Built on the first call and kept until the process exits, so callers may hold the reference.
    return observer;
}

}
