#include "key_gate.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "keypad_keys.hpp"

namespace pelmora::shell {

namespace {

// WebKit's copy of a key it gives back is the same event, field for field.
bool same_key(const GdkEventKey* a, const GdkEventKey* b) {
    return a->type == b->type && a->time == b->time && a->keyval == b->keyval &&
           a->hardware_keycode == b->hardware_keycode && a->state == b->state && a->group == b->group;
}

struct PageTurn {
    KeyGate* gate;
    std::uint64_t turn;
};

}  // namespace

KeyGate::KeyGate(GtkWidget* view) : view_(view) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    // After the keypad's handler (keypad_keys.cpp), which hands its digits to the view again:
    // those come here as digits. Before WebKit's own handler (the class's, run last).
    press_handler_ = g_signal_connect(view, "key-press-event", G_CALLBACK(&KeyGate::on_view_key), this);
    release_handler_ = g_signal_connect(view, "key-release-event", G_CALLBACK(&KeyGate::on_view_key), this);
}

KeyGate::~KeyGate() {
    if (view_ != nullptr) {
        g_signal_handler_disconnect(view_, press_handler_);
        g_signal_handler_disconnect(view_, release_handler_);
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    for (const auto& link : dialogs_)
        g_signal_handlers_disconnect_matched(link->dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, link.get());
    for (auto& [key, event] : events_)
        gdk_event_free(event);
    if (at_page_ != nullptr)
        gdk_event_free(at_page_);
}

gboolean KeyGate::on_view_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* gate = static_cast<KeyGate*>(data);
    if (gate->handing_)
        return FALSE;
    if (gate->at_page_ != nullptr && same_key(event, &gate->at_page_->key))
        return FALSE;  // WebKit giving back a key the page did not take: on to the window's own handling
    gate->arrived(event);
    return TRUE;
}

gboolean KeyGate::on_dialog_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* link = static_cast<DialogLink*>(data);
    KeyGate* gate = link->gate;
    if (gate->handing_)
        return FALSE;  // handed from here: the dialog's own to handle
    gate->arrived(event);
    return TRUE;
}

void KeyGate::on_answered(DialogLink* link) {
    if (link->answered)
        return;
    link->answered = true;
    link->gate->order_.dialog_answered();
    link->gate->pump();
}

void KeyGate::on_dialog_destroyed(GtkWidget*, gpointer data) {
    auto* link = static_cast<DialogLink*>(data);
    KeyGate* gate = link->gate;
    if (!link->answered) {
        link->answered = true;
        gate->order_.dialog_answered();
    }
    gate->order_.dialog_closed();
    g_signal_handlers_disconnect_matched(link->dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, link);
    gate->dialogs_.erase(std::find_if(gate->dialogs_.begin(), gate->dialogs_.end(),
                                      [link](const std::unique_ptr<DialogLink>& l) { return l.get() == link; }));
    gate->pump();
}

void KeyGate::attach_dialog(GtkWidget* dialog, bool gives_way_to_typing) {
    dialogs_.push_back(std::make_unique<DialogLink>(DialogLink{this, dialog}));
    DialogLink* link = dialogs_.back().get();
    order_.dialog_opened(gives_way_to_typing);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&KeyGate::on_dialog_key), link);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(&KeyGate::on_dialog_key), link);
    // Every way a dialog gets its answer, each seen as it happens: a button (the response),
    // Escape (the dialog's close, whose closing comes later), the window closed or hidden.
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(&KeyGate::on_answered), link);
    g_signal_connect_swapped(dialog, "close", G_CALLBACK(&KeyGate::on_answered), link);
    g_signal_connect_swapped(dialog, "unmap", G_CALLBACK(&KeyGate::on_answered), link);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer l) -> gboolean {
                         on_answered(static_cast<DialogLink*>(l));
                         return FALSE;
                     }),
                     link);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&KeyGate::on_dialog_destroyed), link);
    // The keys that waited go to the dialog on the run's first turn: before any key that
    // comes after them (the window's events come at a lower priority), and once the run
    // listens for the dialog's answer.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer gate) -> gboolean {
            static_cast<KeyGate*>(gate)->pump();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void KeyGate::page_gone() {
    for (const KeyOrder::Key key : order_.page_gone()) {
        gdk_event_free(events_[key]);
        events_.erase(key);
    }
    ++page_turn_;  // an answer still on its way is for a page that is gone
    if (at_page_ != nullptr) {
        gdk_event_free(at_page_);
        at_page_ = nullptr;
    }
}

void KeyGate::arrived(const GdkEventKey* event) {
    const KeyOrder::Key key = next_key_++;
    events_[key] = gdk_event_copy(reinterpret_cast<const GdkEvent*>(event));
    order_.arrived(key, is_digit_press(event));
    pump();
}

KeyGate::DialogLink* KeyGate::taking_dialog() {
    for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
        if (!(*it)->answered)
            return it->get();
    }
    return nullptr;
}

void KeyGate::pump() {
    // A step may bring another call here (a dialog answering as it is handed a key): the
    // loop below goes on with the state as it then stands.
    if (pumping_)
        return;
    pumping_ = true;
    while (const auto step = order_.next()) {
        if (step->kind == KeyOrder::Step::DialogGivesWay) {
            // The key stays for the page; the message closes as read.
            if (DialogLink* link = taking_dialog()) {
                link->answered = true;
                gtk_dialog_response(GTK_DIALOG(link->dialog), GTK_RESPONSE_ACCEPT);
            }
            continue;
        }
        GdkEvent* event = events_[step->key];
        events_.erase(step->key);
        if (step->kind == KeyOrder::Step::ToPage) {
            hand_to_page(event);
            continue;
        }
        if (DialogLink* link = taking_dialog()) {
            handing_ = true;
            pass_key_to(link->dialog, &event->key);
            handing_ = false;
        }
        gdk_event_free(event);
    }
    pumping_ = false;
}

void KeyGate::hand_to_page(GdkEvent* event) {
    if (view_ == nullptr) {
        gdk_event_free(event);
        order_.page_done();
        return;
    }
    if (at_page_ != nullptr)
        gdk_event_free(at_page_);
    at_page_ = event;
    handing_ = true;
    pass_key_to(view_, &event->key);
    handing_ = false;
    // The page has finished with the key once a script sent after it has run: the web process
    // takes both in order, and a message the key opened holds both until it is answered.
    auto* turn = new PageTurn{this, ++page_turn_};
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), "0", -1, nullptr, nullptr, nullptr,
                                        &KeyGate::on_page_done, turn);
}

void KeyGate::on_page_done(GObject* view, GAsyncResult* result, gpointer data) {
    // Whatever the answer (an error too: the process gone), the page is done with the key.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    auto* turn = static_cast<PageTurn*>(data);
    KeyGate* gate = turn->gate;
    const bool current = turn->turn == gate->page_turn_;
    delete turn;
    if (!current)
        return;
    if (gate->at_page_ != nullptr) {
        gdk_event_free(gate->at_page_);
        gate->at_page_ = nullptr;
    }
    gate->order_.page_done();
    gate->pump();
}

}  // namespace pelmora::shell
