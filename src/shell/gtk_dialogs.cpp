/*
 * Shows message boxes and file choosers for the GTK window, all on the GTK thread. RunMessageBox
 * blocks in a modal box; StartChooser shows a native chooser and later hands the chosen paths to
 * its callback, while RunChooser blocks on it through a nested main loop. The sets openBoxes and
 * openChoosers record which dialogs are still open, so CancelChooser and CloseAllDialogs can end
 * them. CloseAllDialogs gives every open box the Closed answer and every open chooser an empty
 * result.
 */
#include "shell/gtk_dialogs.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace vestrel::shell::gtk {

using app::BoxAnswer;
using app::BoxButtons;
using app::BoxIcon;

// Allocated by StartChooser and deleted by finishChooser; it counts as open only while it is in
// openChoosers.
struct Chooser {
    GtkFileChooserNative* dialog = nullptr;
    ChooserDone done;
};

namespace {

// GTK thread only.
std::set<GtkDialog*> openBoxes;
// Erasing a Chooser from this set is what marks it finished, so any later finish or cancel on the
// same pointer does nothing.
std::set<Chooser*> openChoosers;

GtkMessageType messageType(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Information:
            return GTK_MESSAGE_INFO;
        case BoxIcon::Question:
            return GTK_MESSAGE_QUESTION;
        case BoxIcon::Warning:
            return GTK_MESSAGE_WARNING;
        case BoxIcon::Error:
            return GTK_MESSAGE_ERROR;
    }
    // Reached only for a value outside the listed icons.
    return GTK_MESSAGE_OTHER;
}

// Closed has no button of its own; it maps to the window-close response so that answerOf turns it
// back into Closed.
int responseOf(BoxAnswer answer) {
    switch (answer) {
        case BoxAnswer::Ok:
            return GTK_RESPONSE_OK;
        case BoxAnswer::Cancel:
            return GTK_RESPONSE_CANCEL;
        case BoxAnswer::Yes:
            return GTK_RESPONSE_YES;
        case BoxAnswer::No:
            return GTK_RESPONSE_NO;
        case BoxAnswer::Closed:
            break;
    }
    return GTK_RESPONSE_DELETE_EVENT;
}

// Every response that belongs to no button, the window-close one included, becomes Closed.
BoxAnswer answerOf(int response) {
    switch (response) {
        case GTK_RESPONSE_OK:
            return BoxAnswer::Ok;
        case GTK_RESPONSE_CANCEL:
            return BoxAnswer::Cancel;
        case GTK_RESPONSE_YES:
            return BoxAnswer::Yes;
        case GTK_RESPONSE_NO:
            return BoxAnswer::No;
        default:
            return BoxAnswer::Closed;
    }
}

// The buttons in their order, labelled as the system's own boxes label them.
std::vector<std::pair<const char*, BoxAnswer>> buttonsOf(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::Ok:
            return {{"确定", BoxAnswer::Ok}};
        case BoxButtons::OkCancel:
            return {{"确定", BoxAnswer::Ok}, {"取消", BoxAnswer::Cancel}};
        case BoxButtons::YesNo:
            return {{"是(_Y)", BoxAnswer::Yes}, {"否(_N)", BoxAnswer::No}};
        case BoxButtons::YesNoCancel:
            return {
                {"是(_Y)", BoxAnswer::Yes}, {"否(_N)", BoxAnswer::No}, {"取消", BoxAnswer::Cancel}};
    }
    return {};
}

// The list and each of its strings belong to the caller, so every name is copied before it is
// freed.
std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        paths.emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
    }
    g_slist_free(names);
    return paths;
}

GtkFileChooserNative* newChooser(GtkWindow* parent, const std::string& title, bool folder) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folder ? "选择" : "打开", "取消");
    // Files may be picked several at a time; a folder chooser returns one path.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), !folder);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    return dialog;
}

void finishChooser(Chooser* chooser, std::vector<std::string> paths) {
    // The erase is the guard: a chooser already finished or cancelled is left alone and its
    // pointer never touched.
    if (!openChoosers.erase(chooser)) return;
    std::unique_ptr<Chooser> owned(chooser);
    // Destroy closes the dialog; the unref then drops the reference that
    // gtk_file_chooser_native_new returned.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->dialog));
    g_object_unref(chooser->dialog);
    // The callback runs last, after the Chooser has left the set, and the Chooser is deleted only
    // once it returns.
    if (owned->done) owned->done(std::move(paths));
}

void onChooserResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    std::vector<std::string> paths;
    // Cancel or any response other than accept yields an empty list.
    if (response == GTK_RESPONSE_ACCEPT) paths = chosenPaths(GTK_FILE_CHOOSER(dialog));
    finishChooser(chooser, std::move(paths));
}

}  // namespace

BoxAnswer RunMessageBox(const app::MessageBoxRequest& request, GtkWindow* parent) {
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(0), messageType(request.Icon),
                                            GTK_BUTTONS_NONE, "%s", request.Text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), request.Caption.c_str());
    gtk_window_set_position(GTK_WINDOW(box),
                            parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // Like the system's boxes without an owner: above other windows, also when the
    // program's own window is hidden.
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    GtkWidget* defaultButton = nullptr;
    for (const auto& [label, answer] : buttonsOf(request.Buttons)) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(box), label, responseOf(answer));
        // Only a default that is among the shown buttons counts: a Cancel default with YesNo
        // buttons sets none.
        if (answer == request.DefaultButton) defaultButton = button;
    }
    if (defaultButton) {
        gtk_dialog_set_default_response(GTK_DIALOG(box), responseOf(request.DefaultButton));
        gtk_widget_grab_focus(defaultButton);
    }

    // Listed only while gtk_dialog_run blocks, so CloseAllDialogs can answer it from inside that
    // loop.
    openBoxes.insert(GTK_DIALOG(box));
    int response = gtk_dialog_run(GTK_DIALOG(box));
    openBoxes.erase(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return answerOf(response);
}

// The returned pointer is only for CancelChooser; the callback receives the paths, empty when the
// user cancels or the dialogs are closed.
Chooser* StartChooser(GtkWindow* parent, const std::string& title, bool folder, ChooserDone done) {
    auto* chooser = new Chooser{newChooser(parent, title, folder), std::move(done)};
    openChoosers.insert(chooser);
    g_signal_connect(chooser->dialog, "response", G_CALLBACK(onChooserResponse), chooser);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->dialog));
    return chooser;
}

void CancelChooser(Chooser* chooser) {
    if (!openChoosers.contains(chooser)) return;
    // Cancelling clears the callback first, so the caller is not told of the empty result.
    chooser->done = nullptr;
    finishChooser(chooser, {});
}

std::vector<std::string> RunChooser(GtkWindow* parent, const std::string& title, bool folder) {
    std::vector<std::string> paths;
    bool finished = false;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    StartChooser(parent, title, folder, [&](std::vector<std::string> chosen) {
        paths = std::move(chosen);
        finished = true;
        g_main_loop_quit(loop);
    });
    // The flag keeps the loop from starting when the callback already ran before this point.
    if (!finished) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return paths;
}

void CloseAllDialogs() {
    // Copies are walked because answering a box or finishing a chooser erases it from the set
    // being looped over.
    for (GtkDialog* box : std::set(openBoxes)) gtk_dialog_response(box, GTK_RESPONSE_DELETE_EVENT);
    for (Chooser* chooser : std::set(openChoosers)) finishChooser(chooser, {});
}

}  // namespace vestrel::shell::gtk
