/*
 * Maps a snapshot to a sentence and a mark by early returns, the first match winning, and tracks
 * which sent changes still wait for a picture. In the clock, changes enter at the back and
 * pictures remove them from the front; behind() and late_at_ns() only read the front, so asking
 * never alters the answer.
 */
#include "status_text.hpp"

namespace pelmora {

VideoStatus video_status(const VideoSnapshot& s) {
    if (s.listener == ListenerState::BindFailed) {
        return {
            "Sin vídeo: otro programa ocupa el puerto 45300. Anota los números cantados, cierra ese programa y vuelve "
            "a abrir Pelmora.",
            shell::StatusMark::Act};
    }
    // Publishing alone goes on to the checks below; the other states settle the text here.
    switch (s.publisher) {
        case PublisherState::NoPipeWire:
            return {
                "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, inicia "
                "PipeWire y vuelve a abrir Pelmora.",
                shell::StatusMark::Act};
        case PublisherState::FrameworkMissing:
            return {
                "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Anota los números cantados y vuelve a "
                "instalar Pelmora.",
                shell::StatusMark::Act};
        case PublisherState::Ended:
            return {
                "Sin vídeo: la fuente «Pelmora» se ha retirado. Anota los números cantados y vuelve a abrir Pelmora.",
                shell::StatusMark::Act};
        case PublisherState::Starting:
            return {"Preparando el vídeo…", shell::StatusMark::Passing};
        case PublisherState::Publishing:
            break;
    }
    if (s.listener == ListenerState::Starting) {
        return {"Preparando el vídeo…", shell::StatusMark::Passing};
    }
    if (!s.output_connected) {
        return {"PipeWire no responde: buscándolo de nuevo. El vídeo vuelve solo cuando PipeWire vuelva.",
                shell::StatusMark::Passing};
    }
    if (s.display_reloading) {
        return {"Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero.",
                shell::StatusMark::Passing};
    }
    if (s.behind) {
        return {"Vídeo con retraso: un cambio enviado hace más de 2 s aún no ha salido.", shell::StatusMark::Passing};
    }
    // Without consumers the held flag is passed over, so the line does not speak of a program that
    // takes the video when none does.
    if (s.pictures_held && s.consumers > 0) {
        return {
            "Vídeo publicado como «Pelmora»: un programa que lo toma no devuelve las imágenes y puede "
            "mostrarlo parado.",
            shell::StatusMark::Passing};
    }
    if (s.consumers == 0) {
        return {"Vídeo publicado como «Pelmora»: ningún programa lo toma.", shell::StatusMark::Passing};
    }
    if (s.consumers == 1) {
        return {"Vídeo publicado como «Pelmora»: lo toma 1 programa.", shell::StatusMark::Ok};
    }
    return {"Vídeo publicado como «Pelmora»: lo toman " + std::to_string(s.consumers) + " programas.",
            shell::StatusMark::Ok};
}

void BehindClock::change_sent(std::int64_t at_ns) {
    if (pending_.size() < kMaxPending) {
        pending_.push_back(at_ns);
    } else {
        // The replacement is the later time, so the queue stays in ascending order, which the loop
        // in picture_on_air() needs to stop at the right place.
        pending_.back() = at_ns;
    }
}

// With changes at 1, 3 and 5 s, an upload begun at 4 s clears the first two and leaves the last. A
// change at exactly began_ns stays.
void BehindClock::picture_on_air(std::int64_t began_ns) {
    // Changes are sent in time order: those the picture carries are at the front.
    while (!pending_.empty() && pending_.front() < began_ns) {
        pending_.pop_front();
    }
}

bool BehindClock::behind(std::int64_t now_ns) const {
    return !pending_.empty() && now_ns - pending_.front() > kLimitNs;
}

std::optional<std::int64_t> BehindClock::late_at_ns() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    // At this very instant behind() is still false, as it asks for more than the limit: a change
    // at 1 s gives 3 s here and counts as late one nanosecond after.
    return pending_.front() + kLimitNs;
}

}  // namespace pelmora
