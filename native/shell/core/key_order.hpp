// The keys of one window in the order they were typed, whoever takes them: its page or a
// dialog over it. A page takes its keys one after another, each in its own time (its web
// process handles them while the window goes on); a dialog takes them at once. A key the
// page is still handling may open a dialog (Return on a number already called): the keys
// typed after it then go to that dialog, as if it had been on the screen when they were
// typed, and not past it to the page. So the page is handed one key at a time, the next only
// once it has finished with the one before; the keys typed meanwhile wait here.
//
// Plain state, no window system: the shell's GUI hands it keys and events and carries out the
// steps it gives.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace pelmora::shell {

class KeyOrder {
public:
    using Key = std::uint64_t;  // the caller's own name for a key event it keeps

    struct Step {
        enum Kind {
            ToPage,    // hand `key` to the page; it is busy with it until page_done()
            ToDialog,  // hand `key` to the dialog over the window, which handles it at once
            // The message over the window gives way to typing: it closes, as answered, and
            // `key` (a digit) stays at the head of the keys, for the page. Nothing is handed.
            DialogGivesWay,
        };
        Kind kind;
        Key key;
    };

    // A key event typed into the window, at its page or at a dialog over it; `digit_press`:
    // the press of a digit key (which a message gives way to).
    void arrived(Key key, bool digit_press);

    // The page has finished with the key last handed to it.
    void page_done();

    // A dialog over the window takes the keys from now on until it has its answer; with
    // `gives_way_to_typing`, a digit typed at it closes it and goes on to the page.
    void dialog_opened(bool gives_way_to_typing);
    // The latest dialog still unanswered has its answer (more than once: the same).
    void dialog_answered();
    // The latest dialog has gone, answered or not.
    void dialog_closed();

    // The page has gone (its web process ended): the keys that waited for it are dropped, as
    // the web engine drops those it held. Returns them, for the caller to free.
    std::vector<Key> page_gone();

    // What to do now, taken off the state (a key handed is no longer waiting). Empty while
    // nothing can be done: no key waits, or the page is busy and no dialog takes keys.
    std::optional<Step> next();

    bool page_busy() const { return page_busy_; }
    std::size_t waiting() const { return waiting_.size(); }

private:
    struct Waiting {
        Key key;
        bool digit_press;
    };
    struct Dialog {
        bool gives_way_to_typing;
        bool answered = false;
    };
    // The dialog that takes keys now: the latest one still unanswered.
    Dialog* taking_dialog();

    std::deque<Waiting> waiting_;
    bool page_busy_ = false;
    std::vector<Dialog> dialogs_;  // oldest first
};

}  // namespace pelmora::shell
