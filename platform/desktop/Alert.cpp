#include "platform/desktop/Alert.h"

#include "platform/desktop/Application.h"
#include "platform/desktop/Window.h"
#include "platform/foundation/Translation.h"
#include <clocale>
#include <gtk/gtk.h>

namespace Foyer {

// GTK's own window behind the main window, for the transient parent.
GtkWidget* windowWidget(Window&);

namespace {

    // The platform's own title for the one button of an alert that was given none: GTK's "OK",
    // in GTK's own translation of the shell's language.
    std::string platformButtonTitle() { return Translation::shared().domainText("gtk30", "_OK"); }

}

bool Alert::openDisplay()
{
    std::setlocale(LC_ALL, "");
    // As the application's own run does: X11 first, also under XWayland.
    gdk_set_allowed_backends("x11,*");
    return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<Alert> Alert::alertWithMessageText(const std::string& messageText,
    const std::optional<std::string>& defaultButton, const std::optional<std::string>& alternateButton,
    const std::optional<std::string>& otherButton, const std::string& informativeText)
{
    auto alert = std::make_unique<Alert>();
    alert->m_messageText = messageText;
    alert->m_informativeText = informativeText;
    alert->m_buttons.push_back({ defaultButton.value_or(platformButtonTitle()), defaultReturn, !defaultButton });
    if (alternateButton)
        alert->m_buttons.push_back({ *alternateButton, alternateReturn, false });
    if (otherButton)
        alert->m_buttons.push_back({ *otherButton, otherReturn, false });
    alert->m_hasFactoryButtons = true;
    return alert;
}

Alert::Alert() = default;
Alert::~Alert() = default;

void Alert::setMessageText(const std::string& text) { m_messageText = text; }

void Alert::setTextField(const std::string& text)
{
    m_hasTextField = true;
    m_textFieldValue = text;
}

void Alert::setInformativeText(const std::string& text) { m_informativeText = text; }

// GTK message dialogs have no suppression check box to show.
void Alert::setShowsSuppressionButton(bool) { }

void Alert::addButtonWithTitle(const std::string& title)
{
    m_buttons.push_back({ title, firstButtonReturn + m_addedButtonCount++, false });
}

long Alert::closeCode() const
{
    // Escape, or closing the dialog, answers as the alternate button where there is one (the
    // factory's alternate, the second added button): the answer that does nothing. An alert with
    // one button answers as that button.
    if (m_hasFactoryButtons) {
        for (const auto& button : m_buttons) {
            if (button.code == alternateReturn)
                return alternateReturn;
        }
        return defaultReturn;
    }
    if (m_buttons.empty())
        return firstButtonReturn;
    return m_buttons.size() > 1 ? m_buttons[1].code : m_buttons[0].code;
}

long Alert::runModal()
{
    // An alert given no button has the platform's one button, answering as the first added.
    std::vector<Button> buttons = m_buttons;
    if (buttons.empty())
        buttons.push_back({ platformButtonTitle(), firstButtonReturn, true });

    GtkWindow* parent = nullptr;
    if (Window* mainWindow = Application::shared().mainWindow())
        parent = GTK_WINDOW(windowWidget(*mainWindow));

    // The texts are shown as they are: "%s", never markup and never a format of their own.
    GtkWidget* dialog
        = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", m_messageText.c_str());
    if (!m_informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", m_informativeText.c_str());
    // The title is what finds the dialog among the windows (also for tests: xdotool search --name).
    gtk_window_set_title(GTK_WINDOW(dialog), m_messageText.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

    GtkWidget* defaultWidget = nullptr;
    for (size_t index = 0; index < buttons.size(); ++index) {
        // A title of ours is plain text; only GTK's own "_OK" carries a mnemonic.
        const Button& button = buttons[index];
        GtkWidget* widget = button.isPlatformTitle ? gtk_button_new_with_mnemonic(button.title.c_str())
                                                   : gtk_button_new_with_label(button.title.c_str());
        gtk_widget_set_can_default(widget, TRUE);
        gtk_widget_show(widget);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), widget, static_cast<int>(index));
        if (!index)
            defaultWidget = widget;
    }
    // The first button is the default one: Return presses it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_widget_grab_focus(defaultWidget);
    GtkWidget* entry = nullptr;
    if (m_hasTextField) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), m_textFieldValue.c_str());
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_end(
            GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
        gtk_widget_show(entry);
        gtk_widget_grab_focus(entry);
    }

    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (entry)
        m_textFieldValue = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(dialog);

    if (response >= 0 && static_cast<size_t>(response) < buttons.size())
        return buttons[static_cast<size_t>(response)].code;
    // Escape, the window's close button, or a dialog destroyed under it: never a code no button has.
    return closeCode();
}

}
