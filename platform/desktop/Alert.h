#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// A modal alert. runModal() returns only when a button is pressed, and gives its code.
class Alert {
public:
    static constexpr long defaultReturn = 1;
    static constexpr long alternateReturn = 0;
    static constexpr long otherReturn = -1;
    static constexpr long firstButtonReturn = 1000;

    // Button codes 1 (default), 0 (alternate), -1 (other). A missing default title gives one
    // button of the platform's own title ("OK"); a missing alternate or other gives no button.
    static std::unique_ptr<Alert> alertWithMessageText(const std::string& messageText,
        const std::optional<std::string>& defaultButton, const std::optional<std::string>& alternateButton,
        const std::optional<std::string>& otherButton, const std::string& informativeText);

    Alert();
    ~Alert();

    void setMessageText(const std::string&);
    void setInformativeText(const std::string&);
    void setShowsSuppressionButton(bool);
    // Buttons show in the order added and return 1000, 1001, ...
    void addButtonWithTitle(const std::string&);

    long runModal();

private:
    struct Button {
        std::string title;
        long code;
    };
    std::string m_messageText;
    std::string m_informativeText;
    std::vector<Button> m_buttons;
};

}
