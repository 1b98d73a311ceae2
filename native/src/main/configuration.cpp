#include "configuration.hpp"

#include "embedded_assets.hpp"
#include "game.hpp"

namespace pelmora {

shell::AppConfig make_configuration() {
    shell::AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kBundleIdentifier;

    // The operator's window.
    shell::WindowConfig control;
    control.label = kControlWindow;
    control.page = "control.html";
    control.title = "Bingo Control";
    control.width = 1024;
    control.height = 768;
    control.visible = true;
    control.decorations = true;
    control.status_bar = true;
    // Should both pages' web processes end at once, the display page comes back first: the
    // video is on air, the operator can wait a moment longer.
    control.recovery_rank = 1;

    // The display window: created, never shown; its page draws and exports the pictures.
    shell::WindowConfig display;
    display.label = kDisplayWindow;
    display.page = "index.html";
    display.title = "Pelmora";
    display.width = 320;
    display.height = 360;
    display.visible = false;
    display.decorations = false;
    // It reads its canvas back for every picture: the accelerated canvas makes that slow on
    // software GL.
    display.accelerated_canvas = false;
    display.recovery_rank = 0;

    config.windows = {control, display};
    config.assets = shell::embedded_assets();
    config.inject_global_api = true;
    // The list of called numbers lives in the pages only: the shell keeps the latest one, so a
    // page whose web process ended comes back with the game as it stands.
    config.retained_events = {{kCalledNumbersEvent, &called_numbers_to_keep}};
    // Quitting ends the game: with numbers called the operator is asked first, in the pages'
    // language and voice, and staying is the default answer.
    shell::QuitQuestion quit;
    quit.event = kCalledNumbersEvent;
    quit.at_stake = &numbers_called;
    quit.title = "Salir de Pelmora";
    quit.text = "¿Estás seguro de que quieres salir? Se perderán todos los números cantados.";
    quit.quit_label = "&Salir";
    quit.stay_label = "Seguir &jugando";
    config.quit_question = quit;
    // The pages' messages and the reset question, in the same language; the safe answer to a
    // question (keeping the game) is the default, as in the quit question.
    config.page_dialogs = shell::PageDialogs{"&Aceptar", "&Cancelar"};
    return config;
}

}  // namespace pelmora
