#include "questions.hpp"

namespace pelmora::shell {

std::string gtk_mnemonic(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (c == '&') {
            // A doubled & is one plain character, so both are consumed: "A && B" becomes "A & B",
            // while "&Quit" becomes "_Quit". A lone & at the end also turns into an underscore.
            if (i + 1 < label.size() && label[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            // GTK would read a single underscore as an access key mark, so "a_b" has to become
            // "a__b" to show as written.
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

Question quit_question(const QuitQuestion& q) {
    Question out;
    out.title = q.title;
    out.text = q.text;
    out.look = Question::Look::Warning;
    out.buttons = {{gtk_mnemonic(q.stay_label), Answer::Refuse}, {gtk_mnemonic(q.quit_label), Answer::Accept}};
    out.default_answer = Answer::Refuse;
    return out;
}

Question page_question(PageDialogKind kind, std::string_view text, std::string_view title, const PageDialogs& texts) {
    Question out;
    out.title = title;
    out.text = text;
    if (kind == PageDialogKind::Message) {
        out.look = Question::Look::Information;
        out.buttons = {{gtk_mnemonic(texts.accept_label), Answer::Accept}};
        // Return closes a message as the operator has read it; the page goes on the same
        // either way.
        out.default_answer = Answer::Accept;
        // A message says what the last entry did; it answers nothing, so the next number
        // typed may close it.
        out.gives_way_to_typing = true;
    } else {
        out.look = Question::Look::Warning;
        out.buttons = {{gtk_mnemonic(texts.cancel_label), Answer::Refuse},
                       {gtk_mnemonic(texts.accept_label), Answer::Accept}};
        out.default_answer = Answer::Refuse;
    }
    return out;
}

}  // namespace pelmora::shell
