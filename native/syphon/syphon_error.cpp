/*
 * Gives each error its member name as text, for printing and logs; the views point at string
 * literals, so they stay valid for the whole run.
 */
#include "syphon_error.hpp"

namespace pelmora {

std::string_view to_string(SyphonError error) {
    // Without a default case, compilers can warn when a new member has no name here.
    switch (error) {
        case SyphonError::FrameworkUnavailable:
            return "FrameworkUnavailable";
        case SyphonError::ServerCreationFailed:
            return "ServerCreationFailed";
        case SyphonError::ClientCreationFailed:
            return "ClientCreationFailed";
        case SyphonError::InvalidServer:
            return "InvalidServer";
    }
    return "SyphonError";  // not a member: never produced
}

std::ostream& operator<<(std::ostream& out, SyphonError error) { return out << to_string(error); }

}  // namespace pelmora
