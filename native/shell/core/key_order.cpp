/*
 * Typed keys queue up here, and each next() call turns the head key and the dialog stack into at
 * most one step.
 */
#include "key_order.hpp"

namespace pelmora::shell {

void KeyOrder::arrived(Key key, bool digit_press) { waiting_.push_back({key, digit_press}); }

void KeyOrder::page_done() { page_busy_ = false; }

void KeyOrder::dialog_opened(bool gives_way_to_typing) { dialogs_.push_back({gives_way_to_typing}); }

void KeyOrder::dialog_answered() {
    if (Dialog* d = taking_dialog())
        d->answered = true;
}

void KeyOrder::dialog_closed() {
    if (!dialogs_.empty())
        dialogs_.pop_back();
}

std::vector<KeyOrder::Key> KeyOrder::page_gone() {
    std::vector<Key> dropped;
    for (const Waiting& w : waiting_)
        dropped.push_back(w.key);
    waiting_.clear();
    // Left set, this would keep next() from handing keys to a reloaded page.
    page_busy_ = false;
    return dropped;
}

KeyOrder::Dialog* KeyOrder::taking_dialog() {
    // Answered dialogs stay listed until closed, so the search passes over them to older ones.
    for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
        if (!it->answered)
            return &*it;
    }
    return nullptr;
}

std::optional<KeyOrder::Step> KeyOrder::next() {
    if (waiting_.empty())
        return std::nullopt;
    const Waiting head = waiting_.front();
    if (Dialog* d = taking_dialog()) {
        if (d->gives_way_to_typing && head.digit_press) {
            // The key stays queued: with one dialog and an idle page, the following call returns
            // ToPage for it.
            d->answered = true;
            return Step{Step::DialogGivesWay, head.key};
        }
        waiting_.pop_front();
        return Step{Step::ToDialog, head.key};
    }
    // Tested after the dialogs, since the key still being handled may have opened one.
    if (page_busy_)
        return std::nullopt;
    waiting_.pop_front();
    page_busy_ = true;
    return Step{Step::ToPage, head.key};
}

}  // namespace pelmora::shell
