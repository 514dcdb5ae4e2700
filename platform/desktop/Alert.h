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

    // For a shell that shows alerts without a window of its own (an uninstall): opens the
    // display. False when there is none to open.
    static bool openDisplay();

    Alert();
    ~Alert();

    void setMessageText(const std::string&);
    void setInformativeText(const std::string&);
    void setShowsSuppressionButton(bool);
    // Buttons show in the order added and return 1000, 1001, ...; the first is the default.
    void addButtonWithTitle(const std::string&);

    // A text entry under the texts, holding `text` to begin with; Return in it presses the default
    // button.
    void setTextField(const std::string& text);
    const std::string& textFieldValue() const { return m_textFieldValue; }

    // Escape or closing the dialog answers as the alternate button (the factory's alternate, or
    // the second added button) where there is one, else as the default: never a code no button has.
    long runModal();

private:
    struct Button {
        std::string title;
        long code;
        // The platform's own "OK", which carries GTK's mnemonic.
        bool isPlatformTitle { false };
    };
    long closeCode() const;

    std::string m_messageText;
    std::string m_informativeText;
    std::vector<Button> m_buttons;
    long m_addedButtonCount { 0 };
    bool m_hasTextField { false };
    std::string m_textFieldValue;
    bool m_hasFactoryButtons { false };
};

}
