// The links from the node, seen in the registry: each new one gets the current picture
// re-sent; they are reported as a count of consumers.
#include <pipewire/pipewire.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "pipewire_output_impl.hpp"

namespace pelmora::syphon_framework {

// --- Loop-thread callbacks ----------------------------------------------------------------------

void PipeWireOutput::Impl::on_registry_global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                                              uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (self->stream == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
        return;
    }
    const char* output_node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const uint32_t node = pw_stream_get_node_id(self->stream);
    if (output_node != nullptr && node != SPA_ID_INVALID && std::to_string(node) == output_node) {
        self->arm_resend(0);
        const char* input_node = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
        self->links[id] = input_node != nullptr ? input_node : "";
        self->report_consumers();
    }
}

void PipeWireOutput::Impl::on_registry_global_remove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (self->links.erase(id) > 0) {
        // Perhaps the program that held the pictures: the next pictures tell.
        self->held_since_ms = 0;
        self->report->set_held(false);
        self->report_consumers();
    }
}

// A consumer may link more than one port; it counts once.
void PipeWireOutput::Impl::report_consumers() {
    std::set<std::string> consumers;
    for (const auto& [link, input_node] : links) {
        consumers.insert(input_node);
    }
    report->set_consumers(static_cast<std::uint32_t>(consumers.size()));
}

}  // namespace pelmora::syphon_framework
