// Whether quitting must ask first: only while something would be lost, and never when the
// quit cannot be refused (the desktop session is ending).
#pragma once

#include <optional>

#include "config.hpp"
#include "retained_events.hpp"

namespace pelmora::shell {

enum class QuitStep { QuitNow, Ask };

QuitStep quit_step(const std::optional<QuitQuestion>& question, const RetainedEvents& kept, bool can_refuse);

}  // namespace pelmora::shell
