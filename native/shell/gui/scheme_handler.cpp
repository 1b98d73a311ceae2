#include "scheme_handler.hpp"

#include <wx/datetime.h>
#include <wx/filesys.h>
#include <wx/mstream.h>

#include <string>

#include "origin.hpp"

namespace pelmora::shell {

namespace {

// Owns the decompressed bytes for as long as the web view reads the stream.
struct OwnedBytes {
    std::string bytes;
};

class OwnedMemoryStream : private OwnedBytes, public wxMemoryInputStream {
public:
    explicit OwnedMemoryStream(std::string data)
        : OwnedBytes{std::move(data)}, wxMemoryInputStream(bytes.data(), bytes.size()) {}
};

class AssetSchemeHandler : public wxWebViewHandler {
public:
    explicit AssetSchemeHandler(AssetTable table)
        : wxWebViewHandler(wxString::FromUTF8(kPageScheme.data(), kPageScheme.size())), table_(table) {}

    // Only keys of the table are served; there is no path on disk behind the scheme, and an
    // unknown key is a failed request.
    wxFSFile* GetFile(const wxString& uri) override {
        const auto key = asset_key_for_url(std::string(uri.utf8_str()));
        if (!key)
            return nullptr;
        auto asset = table_.load(*key);
        if (!asset)
            return nullptr;
        const wxString type = wxString::FromUTF8(asset->content_type);
        return new wxFSFile(new OwnedMemoryStream(std::move(asset->bytes)), uri, type, wxEmptyString,
                            wxDateTime::Now());
    }

private:
    AssetTable table_;
};

}  // namespace

wxSharedPtr<wxWebViewHandler> make_asset_scheme_handler(AssetTable table) {
    return wxSharedPtr<wxWebViewHandler>(new AssetSchemeHandler(table));
}

}  // namespace pelmora::shell
