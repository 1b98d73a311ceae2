// The questions the shell asks in a window's name, as plain data: the quit question and the
// pages' own messages and questions (alert, confirm). Whatever the look, a question's safe
// answer is its default, and Escape or closing the dialog gives that same answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace pelmora::shell {

enum class Answer {
    Accept,  // the question's action (quit, start over) or, for a message, having read it
    Refuse,  // the safe answer: nothing changes
};

struct QuestionButton {
    std::string label;  // GTK's form: _ marks the access key
    Answer answer;
};

struct Question {
    enum class Look { Information, Warning };
    std::string title;
    std::string text;
    Look look = Look::Warning;
    std::vector<QuestionButton> buttons;     // left to right
    Answer default_answer = Answer::Refuse;  // what Return gives
    // A message the operator's next number closes: a digit typed while it shows closes it,
    // and the keys go on to the page behind it instead of being lost in the dialog.
    bool gives_way_to_typing = false;
};

// A label whose access key is marked with & (&& for a plain &) in GTK's form (_, __).
std::string gtk_mnemonic(std::string_view label);

// The quit question: staying is the default.
Question quit_question(const QuitQuestion& q);

// A page's message (one button that closes it) or question (refusing is the default), titled
// `title`.
enum class PageDialogKind { Message, Question };
Question page_question(PageDialogKind kind, std::string_view text, std::string_view title, const PageDialogs& texts);

}  // namespace pelmora::shell
