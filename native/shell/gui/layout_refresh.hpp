// Keeps a view's layout the same after a change of its size as a fresh start at that size.
#pragma once

#include <webkit2/webkit2.h>

namespace pelmora::shell {

// From now on, a short while after the view's size last changed, WebKit lays the whole page
// out afresh. Nothing of the page changes: its styles, its DOM, its focus and its scroll
// positions stay as they are. Lasts as long as the view.
void keep_layout_fresh(WebKitWebView* view);

}  // namespace pelmora::shell
