// The order of a window's keys between its page and the dialogs over it, as typed by a key
// macro (every key before the page has handled the first) and by hand (each key after the
// last has been handled).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "key_order.hpp"

using pelmora::shell::KeyOrder;

namespace {

// Keys are named by number; the digit presses among them are listed.
struct Event {
    // MessageOpens and QuestionOpens differ only in the flag run passes to dialog_opened: a
    // message gives way to a digit press, a question does not.
    enum Kind { Key, PageDone, MessageOpens, QuestionOpens, DialogCloses, PageGone } kind;
    // Read only for Kind::Key; the other kinds leave it 0.
    KeyOrder::Key key = 0;
};

Event key(KeyOrder::Key k) { return {Event::Key, k}; }
const Event page_done{Event::PageDone};
const Event message_opens{Event::MessageOpens};
const Event question_opens{Event::QuestionOpens};
const Event dialog_closes{Event::DialogCloses};
const Event page_gone{Event::PageGone};

// One typing scenario: the events go in from left to right, and every step KeyOrder hands out must
// match steps exactly, in order.
struct Script {
    const char* what;
    // Presses only. A digit's release is left out, so an open message takes it like any other key
    // instead of giving way to it.
    std::set<KeyOrder::Key> digits;
    // A dialog that is handed one of these keys has its answer at once (Return, Escape).
    std::set<KeyOrder::Key> answering;
    std::vector<Event> events;
    std::vector<std::string> steps;  // "page 3", "dialog 4", "gives way 5", "dropped 6"
};

// Feeds each event to a fresh KeyOrder, then takes every step that is ready before the next event.
// A key held back by a busy page therefore shows up in the output only after a later PageDone,
// which is how the scripts tell a burst from typing by hand.
std::vector<std::string> run(const Script& s) {
    KeyOrder order;
    std::vector<std::string> out;
    for (const Event& e : s.events) {
        switch (e.kind) {
            case Event::Key:
                order.arrived(e.key, s.digits.count(e.key) != 0);
                break;
            case Event::PageDone:
                order.page_done();
                break;
            case Event::MessageOpens:
                order.dialog_opened(true);
                break;
            case Event::QuestionOpens:
                order.dialog_opened(false);
                break;
            case Event::DialogCloses:
                // Closing implies an answer, so both are reported, the answer first. A key listed
                // in answering may have reported it already; the second report must change
                // nothing.
                order.dialog_answered();
                order.dialog_closed();
                break;
            case Event::PageGone:
                // Returns the keys still waiting, not the one the page already had: with 3 at the
                // page and 1 and 2 behind it, only 1 and 2 are dropped. The page then counts as
                // free, so the next key goes out at once.
                for (const KeyOrder::Key k : order.page_gone())
                    out.push_back("dropped " + std::to_string(k));
                break;
        }
        // Ends when no key waits or the next one needs a page that is still busy. Steps for a
        // dialog do not wait for the page.
        while (const auto step = order.next()) {
            switch (step->kind) {
                case KeyOrder::Step::ToPage:
                    out.push_back("page " + std::to_string(step->key));
                    break;
                case KeyOrder::Step::ToDialog:
                    out.push_back("dialog " + std::to_string(step->key));
                    // Must happen before next() is asked again, since it changes where the
                    // following key goes. With 10 answering a message and digit 5 waiting behind
                    // it, 5 goes straight to the page; otherwise the message would give way to it
                    // first.
                    if (s.answering.count(step->key) != 0)
                        order.dialog_answered();
                    break;
                // The key is not used up by this step: it stays in line and comes out again as a
                // page step once the page is free, so 5 gives both "gives way 5" and "page 5".
                case KeyOrder::Step::DialogGivesWay:
                    out.push_back("gives way " + std::to_string(step->key));
                    break;
            }
        }
    }
    return out;
}

}  // namespace

// In the question over a message, 5 goes to the question although it is a digit. After the close,
// 6 goes to the message, and 1 makes that give way. No "page 1" follows, because the page never
// reports being done with 3.
TEST(KeyOrder, EachKeyReachesThePageAfterTheOneBeforeAndTheDialogsInTypingOrder) {
    // Keys: 1 and 2 digits' press and release, 3 Return, 4 its release, 5 and 6 a digit's
    // press and release, 7 Return, 8 its release.
    const Script scripts[] = {
        {"typed by hand: each key once the page is done with the one before",
         {1},
         {},
         {key(1), page_done, key(2), page_done, key(3), page_done},
         {"page 1", "page 2", "page 3"}},
        {"a burst: the page gets them one by one, in order",
         {1, 5},
         {},
         {key(1), key(2), key(3), key(4), page_done, page_done, page_done, page_done},
         {"page 1", "page 2", "page 3", "page 4"}},
        {"5 Return (called) 1 Return at once: the message gives way to the 1, which reaches "
         "the page after the Return that opened it, then its own Return",
         {1, 5},
         {},
         {key(1), key(2), key(3), page_done, page_done, key(4), key(5), key(6), key(7), key(8), message_opens,
          dialog_closes, page_done, page_done, page_done, page_done, page_done},
         {"page 1", "page 2", "page 3", "dialog 4", "gives way 5", "page 5", "page 6", "page 7", "page 8"}},
        {"5 Return (called) Return 1 Return at once: the second Return closes the message, the "
         "number after it reaches the page",
         {1, 5},
         {10},  // a button answers on the release of its Return
         {key(1), key(2), key(3), page_done, page_done, key(4), key(9), key(10), key(5), key(6), key(7), message_opens,
          dialog_closes, page_done, page_done, page_done},
         {"page 1", "page 2", "page 3", "dialog 4", "dialog 9", "dialog 10", "page 5", "page 6", "page 7"}},
        {"keys that still reach a message after it closed go to the page, after the keys before them",
         {5},
         {},
         {key(3), message_opens, key(5), key(6), dialog_closes, key(7), page_done, page_done, page_done},
         {"page 3", "gives way 5", "page 5", "page 6", "page 7"}},
        {"a question does not give way to digits: they are its to ignore, Return answers it",
         {5},
         {7},
         {question_opens, key(5), key(6), key(7), key(8), key(1), dialog_closes, page_done},
         {"dialog 5", "dialog 6", "dialog 7", "page 8", "page 1"}},
        {"a question over a message takes the keys until it closes, then the message again",
         {5, 1},
         {},
         {key(3), message_opens, question_opens, key(5), dialog_closes, key(6), key(1)},
         {"page 3", "dialog 5", "dialog 6", "gives way 1"}},
        {"the page's process ends: the keys that waited for it are dropped, the next ones go",
         {1},
         {},
         {key(3), key(1), key(2), page_gone, key(5)},
         {"page 3", "dropped 1", "dropped 2", "page 5"}},
    };
    // A mismatch does not stop the loop, so each script is checked and named by its text.
    for (const Script& s : scripts)
        EXPECT_EQ(run(s), s.steps) << s.what;
}

// The dialog is answered but not yet closed when key 1 arrives, and the key still goes to the
// page. Key 2 then waits because the page is busy, not because of the dialog: page_done is what
// lets it out.
TEST(KeyOrder, AnAnsweredDialogTakesNoMoreKeysAndAnsweringTwiceIsTheSame) {
    KeyOrder order;
    order.dialog_opened(false);
    order.dialog_answered();
    order.dialog_answered();
    order.arrived(1, false);
    const auto step = order.next();
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->kind, KeyOrder::Step::ToPage);
    EXPECT_TRUE(order.page_busy());
    order.arrived(2, false);
    EXPECT_FALSE(order.next().has_value());
    EXPECT_EQ(order.waiting(), 1u);
    order.dialog_closed();
    order.dialog_closed();  // none left: nothing happens
    order.page_done();
    EXPECT_EQ(order.next()->key, 2u);
}
