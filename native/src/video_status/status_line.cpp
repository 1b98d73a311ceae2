/*
 * Picks the one Spanish sentence that fits a snapshot through a chain of early returns, so the
 * order of the checks is the order of precedence. The clock beside it queues the times of sent
 * changes; behind() first removes those that a later picture has answered, so late_at_ns() is only
 * as fresh as the last behind() call.
 */
#include "status_line.hpp"

namespace pelmora {

std::string status_text(const VideoSnapshot& s) {
    if (s.listener == ListenerState::BindFailed) {
        return "Sin vídeo: otro programa ocupa el puerto 45300. Ciérrelo y vuelva a abrir Pelmora.";
    }
    // Each state but Publishing returns here, so the checks below can take it that the source
    // exists.
    switch (s.publisher) {
        case PublisherState::NoPipeWire:
            return "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Inicie PipeWire y vuelva a abrir "
                   "Pelmora.";
        case PublisherState::FrameworkMissing:
            return "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Vuelva a instalar Pelmora.";
        case PublisherState::Ended:
            return "Sin vídeo: la fuente «Pelmora» se ha retirado. Vuelva a abrir Pelmora.";
        case PublisherState::Starting:
            return "Preparando el vídeo…";
        case PublisherState::Publishing:
            break;
    }
    if (s.listener == ListenerState::Starting) {
        return "Preparando el vídeo…";
    }
    if (!s.output_connected) {
        return "PipeWire no responde: buscándolo de nuevo. El vídeo vuelve solo cuando PipeWire vuelva.";
    }
    if (s.display_reloading) {
        return "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero.";
    }
    if (s.behind) {
        return "Vídeo con retraso: un cambio enviado hace más de 2 s aún no ha salido.";
    }
    if (s.consumers == 0) {
        return "Vídeo publicado como «Pelmora»: ningún programa lo toma.";
    }
    if (s.consumers == 1) {
        return "Vídeo publicado como «Pelmora»: lo toma 1 programa.";
    }
    return "Vídeo publicado como «Pelmora»: lo toman " + std::to_string(s.consumers) + " programas.";
}

void BehindClock::change_sent(std::int64_t at_ns) {
    // A full queue drops the new time; the front, which decides lateness, stays as it was.
    if (pending_.size() < kMaxPending) {
        pending_.push_back(at_ns);
    }
}

bool BehindClock::behind(std::int64_t now_ns, std::int64_t last_picture_ns) {
    // A picture that went out after a change answers it (and every change before it).
    while (!pending_.empty() && pending_.front() < last_picture_ns) {
        pending_.pop_front();
    }
    // With a change at 1 s and no later picture, exactly 3 s is not yet behind; one nanosecond
    // more is.
    return !pending_.empty() && now_ns - pending_.front() > kLimitNs;
}

std::optional<std::int64_t> BehindClock::late_at_ns() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return pending_.front() + kLimitNs;
}

}  // namespace pelmora
