// The keys typed into a window, kept in typing order between its web view and the dialogs the
// shell shows over it (key_order.hpp). WebKit hands a key to the page's web process and learns
// later what became of it; meanwhile it queues the keys after it. A key that opens a page
// message (Return on a number already called) leaves the keys typed after it in that queue,
// out of the message's reach, while the ones that come once the message shows go to the
// message: at a key macro's speed, "5 Return 1 Return" left the 1 in the field and its Return
// closed the message. Here the view is handed one key at a time, the next once the page has
// finished with it; the keys typed meanwhile wait, and go to a dialog that opens before their
// turn, as they would have if it had been on the screen when they were typed.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "key_order.hpp"

namespace pelmora::shell {

class KeyGate {
public:
    // Every key that reaches `view` (a WebKitWebView) from now on passes through the gate.
    explicit KeyGate(GtkWidget* view);
    ~KeyGate();
    KeyGate(const KeyGate&) = delete;
    KeyGate& operator=(const KeyGate&) = delete;

    // A dialog over the window, shown and about to be run (gtk_dialog_run): it takes the keys
    // from its first turn in the loop until it has its answer (a button, Escape, closed); the
    // keys that still reach it afterwards go on to the page, in order. With
    // `gives_way_to_typing`, a digit typed at it closes it and goes on to the page too.
    void attach_dialog(GtkWidget* dialog, bool gives_way_to_typing);

    // The page's web process has ended: the keys that waited for it are dropped.
    void page_gone();

private:
    struct DialogLink {
        KeyGate* gate;
        GtkWidget* dialog;
        bool answered = false;
    };

    static gboolean on_view_key(GtkWidget* view, GdkEventKey* event, gpointer gate);
    static gboolean on_dialog_key(GtkWidget* dialog, GdkEventKey* event, gpointer link);
    static void on_answered(DialogLink* link);
    static void on_dialog_destroyed(GtkWidget* dialog, gpointer link);
    static void on_page_done(GObject* view, GAsyncResult* result, gpointer data);

    void arrived(const GdkEventKey* event);
    void pump();
    DialogLink* taking_dialog();
    void hand_to_page(GdkEvent* event);

    GtkWidget* view_;
    gulong press_handler_ = 0;
    gulong release_handler_ = 0;
    KeyOrder order_;
    std::map<KeyOrder::Key, GdkEvent*> events_;  // the waiting keys' events, owned
    KeyOrder::Key next_key_ = 1;
    // The key the page is busy with: WebKit gives it back to the window when the page did not
    // take it, through the view again, and it goes through as WebKit's own then.
    GdkEvent* at_page_ = nullptr;
    std::uint64_t page_turn_ = 0;  // which hand-over the page's answer is for
    bool pumping_ = false;
    bool handing_ = false;                              // a key on its way from here to the view or a dialog: theirs
    std::vector<std::unique_ptr<DialogLink>> dialogs_;  // oldest first
};

}  // namespace pelmora::shell
