// The questions the shell asks in a window's name, as native modal dialogs of that window: the
// quit question, and the page's own messages and questions (alert, confirm) in place of the
// ones WebKit would draw inside the view (English, titled with the page's address, OK the
// default).
#include <wx/frame.h>
#include <wx/webview.h>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <algorithm>

#include "app.hpp"
#include "key_gate.hpp"
#include "shell_frame.hpp"

namespace pelmora::shell {

namespace {

gint response_of(Answer answer) { return answer == Answer::Accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT; }

// Without a window manager nobody gives a new window the keyboard: the question takes it
// itself once it is on the screen. Once only: on Wayland, presenting a window maps it again,
// which would ask again, without end, and the question would never be drawn.
gboolean take_keyboard_on_map(GtkWidget* widget, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&take_keyboard_on_map), nullptr);
    gtk_window_present_with_time(GTK_WINDOW(widget), time_for_raise(widget));
    return FALSE;
}

bool on_x11(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(widget);
    return window != nullptr && GDK_IS_X11_WINDOW(window);
#else
    (void)widget;
    return false;
#endif
}

struct PendingPageDialog {
    App* app;
    Window* window;
    WebKitScriptDialog* dialog;
};

}  // namespace

GtkWidget* App::open_question_over(const wxFrame* frame) const {
    for (auto it = open_questions_.rbegin(); it != open_questions_.rend(); ++it) {
        if (it->parent == frame)
            return it->dialog;
    }
    return nullptr;
}

Answer App::ask(Window* parent, const Question& q) {
    wxFrame* frame = parent != nullptr ? parent->frame() : nullptr;
    GtkWindow* over = frame != nullptr ? GTK_WINDOW(frame->GetHandle()) : nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(over, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               q.look == Question::Look::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", q.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
    GtkWidget* default_button = nullptr;
    for (const QuestionButton& b : q.buttons) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), response_of(b.answer));
        if (b.answer == q.default_answer && default_button == nullptr)
            default_button = button;
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(q.default_answer));
    // The default answer has the keyboard from the start: Return gives it.
    if (default_button != nullptr)
        gtk_widget_grab_focus(default_button);
    g_signal_connect(dialog, "map-event", G_CALLBACK(take_keyboard_on_map), nullptr);

    open_questions_.push_back({frame, dialog});
    // The window's keys go to the dialog from its first turn, the keys typed before it showed
    // but after the one that opened it included (key_gate.hpp); a message gives way to a digit.
    KeyGate* keys = parent != nullptr ? parent->keys_.get() : nullptr;
    if (keys != nullptr) {
        gtk_widget_show(dialog);
        keys->attach_dialog(dialog, q.gives_way_to_typing);
    }
    // Escape and closing the dialog answer GTK_RESPONSE_DELETE_EVENT: refusing, as every
    // answer but the accepting one.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    open_questions_.erase(std::find_if(open_questions_.begin(), open_questions_.end(),
                                       [dialog](const OpenQuestion& o) { return o.dialog == dialog; }));
    if (keys == nullptr)
        gtk_widget_destroy(dialog);
    const Answer answer = response == GTK_RESPONSE_ACCEPT ? Answer::Accept : Answer::Refuse;

    // The keyboard goes back to where the operator types. Without a window manager it would
    // stay with the closed dialog (nobody's); a window manager gives it back itself, and on
    // Wayland only the compositor may.
    if (parent != nullptr && frame != nullptr && frame->IsShown() && open_question_over(frame) == nullptr) {
        auto* widget = static_cast<GtkWidget*>(frame->GetHandle());
        if (on_x11(widget))
            gtk_window_present_with_time(GTK_WINDOW(widget), time_for_raise(widget));
        focus_page(*parent);
    }
    if (keys != nullptr) {
        // Keys typed right after the answer may still be on their way to the dialog, which
        // had the keyboard: it is hidden only once the keyboard is back with its window (a
        // window that goes with the keyboard would leave those keys to nobody), and it passes
        // every key that still reaches it on to the page until the events now on their way
        // have been handled; then it goes.
        gtk_widget_hide(dialog);
        gdk_display_sync(gtk_widget_get_display(dialog));
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer widget) -> gboolean {
                gtk_widget_destroy(static_cast<GtkWidget*>(widget));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(dialog), g_object_unref);
    }
    return answer;
}

bool App::on_script_dialog(Window& window, WebKitScriptDialog* dialog) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
            // The page waits for the answer; the dialog is shown from the main loop, not from
            // inside WebKit's signal, and the reference keeps WebKit's side open until then.
            webkit_script_dialog_ref(dialog);
            auto* pending = new PendingPageDialog{this, &window, dialog};
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                +[](gpointer data) -> gboolean {
                    auto* p = static_cast<PendingPageDialog*>(data);
                    p->app->answer_page(*p->window, p->dialog);
                    return G_SOURCE_REMOVE;
                },
                pending, +[](gpointer data) { delete static_cast<PendingPageDialog*>(data); });
            return true;
        }
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // The pages ask for no text. Refused without a dialog: no text set, the page's
            // prompt() gives null, as when cancelled.
            return true;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            // The pages keep nothing to lose on leaving, and only the shell loads pages (after
            // a web process has ended, when no page is left to ask): not confirmed, the page
            // stays, with no question in the web engine's language.
            return true;
        default:
            return false;
    }
}

void App::answer_page(Window& window, WebKitScriptDialog* dialog) {
    const bool question = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    if (window.frame() != nullptr && config_.page_dialogs) {
        const gchar* text = webkit_script_dialog_get_message(dialog);
        const Answer answer =
            ask(&window, page_question(question ? PageDialogKind::Question : PageDialogKind::Message,
                                       text != nullptr ? text : "", config_.product_name, *config_.page_dialogs));
        if (question)
            webkit_script_dialog_confirm_set_confirmed(dialog, answer == Answer::Accept ? TRUE : FALSE);
    }
    // The page gets its answer now (a question not shown is not confirmed).
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}

}  // namespace pelmora::shell
