/*
 * Decides between quitting at once and asking first, from the latest retained payload of the
 * question's event.
 */
#include "quitting.hpp"

namespace pelmora::shell {

QuitStep quit_step(const std::optional<QuitQuestion>& question, const RetainedEvents& kept, bool can_refuse) {
    if (!can_refuse || !question || question->at_stake == nullptr)
        return QuitStep::QuitNow;
    const auto payload = kept.latest(question->event);
    // With no payload retained, nothing is known to be at stake and the quit goes ahead; at_stake
    // is called only with a real payload.
    return payload && question->at_stake(*payload) ? QuitStep::Ask : QuitStep::QuitNow;
}

}  // namespace pelmora::shell
