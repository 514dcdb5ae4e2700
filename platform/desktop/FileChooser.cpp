#include "platform/desktop/FileChooser.h"

#include "platform/desktop/Application.h"
#include "platform/desktop/Window.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Translation.h"
#include <gtk/gtk.h>
#include <memory>

namespace Foyer {

// GTK's own window behind the main window, for the transient parent.
GtkWidget* windowWidget(Window&);

namespace {

    bool isDirectory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

}

FileChooser::FileChooser(Kind kind, std::string title)
    : m_kind(kind)
    , m_title(std::move(title))
{
}

std::optional<std::string> FileChooser::runModal()
{
    GtkWindow* parent = nullptr;
    if (Window* mainWindow = Application::shared().mainWindow())
        parent = GTK_WINDOW(windowWidget(*mainWindow));

    auto action = m_kind == Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The desktop's own button titles, in GTK's translation of the shell's language (GTK's defaults
    // follow the system's): "Select" for a folder, where GTK's default would say "Open".
    auto& translation = Translation::shared();
    std::string acceptLabel = translation.domainText("gtk30", m_kind == Kind::Folder ? "_Select" : "_Open");
    std::string cancelLabel = translation.domainText("gtk30", "_Cancel");
    GObjectPtr<GtkFileChooserNative> chooser(
        gtk_file_chooser_native_new(m_title.c_str(), parent, action, acceptLabel.c_str(), cancelLabel.c_str()));
    auto* fileChooser = GTK_FILE_CHOOSER(chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    gtk_file_chooser_set_local_only(fileChooser, TRUE);

    if (g_path_is_absolute(m_startPath.c_str())) {
        if (isDirectory(m_startPath))
            gtk_file_chooser_set_current_folder(fileChooser, m_startPath.c_str());
        else if (m_kind == Kind::File && g_file_test(m_startPath.c_str(), G_FILE_TEST_EXISTS))
            gtk_file_chooser_set_filename(fileChooser, m_startPath.c_str());
        else {
            // A folder still to be made: its nearest existing parent.
            GCharPtr parentPath(g_path_get_dirname(m_startPath.c_str()));
            if (isDirectory(parentPath.get()))
                gtk_file_chooser_set_current_folder(fileChooser, parentPath.get());
        }
    }

    if (m_kind == Kind::File && !m_patterns.empty()) {
        // The filter takes ownership of itself when added (a floating reference).
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name;
        for (auto& pattern : m_patterns) {
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            name += (name.empty() ? "" : ", ") + pattern;
        }
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(fileChooser, filter);
    }

    // Runs a main loop of its own on the default context, so pages' notifications go on.
    int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    GCharPtr filename(gtk_file_chooser_get_filename(fileChooser));
    if (!filename || !g_path_is_absolute(filename.get()))
        return std::nullopt;
    return std::string(filename.get());
}

}
