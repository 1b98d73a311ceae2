// Serves the embedded pages under pelmora://localhost/ to the web views.
#pragma once

#include <wx/sharedptr.h>
#include <wx/webview.h>

#include "assets.hpp"

namespace pelmora::shell {

wxSharedPtr<wxWebViewHandler> make_asset_scheme_handler(AssetTable table);

}  // namespace pelmora::shell
