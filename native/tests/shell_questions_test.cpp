// The questions the shell asks in a window's name, and the activation token a second start
// passes on: plain data and pure functions, tested without a window system.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "activation.hpp"
#include "configuration.hpp"
#include "questions.hpp"

using pelmora::shell::Answer;
using pelmora::shell::PageDialogKind;
using pelmora::shell::Question;

namespace {

// Checks how the shell's questions are worded, ordered and defaulted, and how an activation token
// is chosen and read. The question tests take their texts from make_configuration, build a
// Question from them and read it back through two helpers: labels keeps the button order,
// button_for looks a button up by its answer. The other tests are mostly tables of inputs and
// wanted results fed to free functions, and no state passes from one test to the next.
std::vector<std::string> labels(const Question& q) {
    std::vector<std::string> out;
    for (const auto& b : q.buttons)
        out.push_back(b.label);
    return out;
}

// The pointer goes into q.buttons, so it holds only while that Question lives unchanged. The first
// match wins, and nullptr means no button gives this answer.
const pelmora::shell::QuestionButton* button_for(const Question& q, Answer a) {
    for (const auto& b : q.buttons) {
        if (b.answer == a)
            return &b;
    }
    return nullptr;
}

}  // namespace

// The two notations escape differently: a single & becomes _, a doubled && is a literal ampersand
// and shrinks to one, and a literal _ has to be doubled or GTK would take it for an access key
// marker.
TEST(Questions, AccessKeysInGtkForm) {
    struct Case {
        const char* wx;
        const char* gtk;
    } cases[] = {
        {"&Aceptar", "_Aceptar"},
        {"Seguir &jugando", "Seguir _jugando"},
        {"A && B", "A & B"},
        {"snake_case", "snake__case"},
        {"", ""},
        {"trailing&", "trailing_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pelmora::shell::gtk_mnemonic(c.wx), c.gtk) << c.wx;
}

TEST(Questions, PageQuestionOfTheConfigurationIsSpanishAndSafeByDefault) {
    const auto config = pelmora::make_configuration();
    // ASSERT ends the test here, because the optional is dereferenced below.
    ASSERT_TRUE(config.page_dialogs.has_value());
    const std::string text =
        "¿Estás seguro de que quieres reiniciar el tablero? Se borrarán todos los números cantados.";
    const Question q =
        pelmora::shell::page_question(PageDialogKind::Question, text, config.product_name, *config.page_dialogs);
    EXPECT_EQ(q.title, "Pelmora");
    EXPECT_EQ(q.text, text);
    // Order counts as well as wording: the refusing button comes first.
    EXPECT_EQ(labels(q), (std::vector<std::string>{"_Cancelar", "_Aceptar"}));
    EXPECT_EQ(q.default_answer, Answer::Refuse);  // Return keeps the game
    ASSERT_NE(button_for(q, Answer::Refuse), nullptr);
    EXPECT_EQ(button_for(q, Answer::Refuse)->label, "_Cancelar");
    ASSERT_NE(button_for(q, Answer::Accept), nullptr);
    EXPECT_EQ(button_for(q, Answer::Accept)->label, "_Aceptar");
    EXPECT_EQ(q.look, Question::Look::Warning);
    EXPECT_FALSE(q.gives_way_to_typing);  // only its buttons and keys answer it
}

TEST(Questions, PageMessageHasOneButtonThatClosesIt) {
    const auto config = pelmora::make_configuration();
    ASSERT_TRUE(config.page_dialogs.has_value());
    const Question q = pelmora::shell::page_question(PageDialogKind::Message, "El número 17 ya fue cantado.",
                                                     config.product_name, *config.page_dialogs);
    EXPECT_EQ(q.title, "Pelmora");
    EXPECT_EQ(labels(q), (std::vector<std::string>{"_Aceptar"}));
    // With a single button the default can only be Accept, so Return closes the message.
    EXPECT_EQ(q.default_answer, Answer::Accept);
    EXPECT_EQ(q.look, Question::Look::Information);
    EXPECT_TRUE(q.gives_way_to_typing);  // the next number typed closes it
}

TEST(Questions, QuitQuestionKeepsStayingAsTheDefault) {
    const auto config = pelmora::make_configuration();
    ASSERT_TRUE(config.quit_question.has_value());
    const Question q = pelmora::shell::quit_question(*config.quit_question);
    EXPECT_EQ(q.title, "Salir de Pelmora");
    EXPECT_EQ(labels(q), (std::vector<std::string>{"Seguir _jugando", "_Salir"}));
    // As in the page question, the default is the answer that changes nothing.
    EXPECT_EQ(q.default_answer, Answer::Refuse);
    EXPECT_EQ(button_for(q, Answer::Accept)->label, "_Salir");
    EXPECT_FALSE(q.gives_way_to_typing);
}

TEST(Activation, TokenFromTheEnvironmentWaylandFirst) {
    struct Case {
        const char* xdg;
        const char* startup;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, ""},
        {"wl-token", nullptr, "wl-token"},
        {nullptr, "x11-id_TIME42", "x11-id_TIME42"},
        {"wl-token", "x11-id_TIME42", "wl-token"},
        {"", "x11-id", "x11-id"},          // set but empty: the other one
        {"\xff\xfe", "x11-id", "x11-id"},  // not UTF-8: cannot go on the bus
        {"\xff\xfe", nullptr, ""},
    };
    for (const auto& c : cases) {
        // A null pointer must not be streamed as a C string, hence the "(null)" text in the
        // failure message.
        EXPECT_EQ(pelmora::shell::activation_token_from_environment(c.xdg, c.startup), c.want)
            << (c.xdg ? c.xdg : "(null)") << " / " << (c.startup ? c.startup : "(null)");
        // Both functions go through the same table, so a change to the order of preference or to
        // the UTF-8 check has to be made for both.
        EXPECT_EQ(pelmora::shell::token_from_platform_data(c.xdg, c.startup), c.want);
    }
}

// The number must follow the last _TIME, run to the end of the text and fit 32 bits:
// a_TIME1_TIME22 gives 22, while 99999999999 exceeds 4294967295 and gives nothing.
TEST(Activation, TimeOfAStartupId) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"gnome-shell-1234-host-pelmora-0_TIME987654", 987654u},
        {"_TIME1", 1u},
        {"a_TIME1_TIME22", 22u},  // the last one
        {"no-time", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12abc", std::nullopt},
        {"x_TIME-5", std::nullopt},
        {"x_TIME99999999999", std::nullopt},  // beyond 32 bits
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pelmora::shell::startup_id_time(c.id), c.want) << c.id;
}

TEST(Activation, ObjectPathAsGlibMakesIt) {
    EXPECT_EQ(pelmora::shell::application_object_path("org.pelmora.Pelmora"), "/org/pelmora/Pelmora");
    // D-Bus allows only letters, digits and underscores in a path element, so the hyphen of my-app
    // turns into an underscore.
    EXPECT_EQ(pelmora::shell::application_object_path("org.example.my-app"), "/org/example/my_app");
}
