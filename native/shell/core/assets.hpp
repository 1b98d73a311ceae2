// Looking up and decompressing embedded pages, and mapping our scheme's URLs onto keys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_assets.hpp"

namespace pelmora::shell {

struct Asset {
    std::string bytes;         // exactly the file as written
    std::string content_type;  // e.g. "text/html; charset=utf-8"
};

class AssetTable {
public:
    explicit AssetTable(std::span<const CompressedAsset> entries) : entries_(entries) {}

    // The decompressed file for a key such as "/control.html"; nullopt for an unknown key or
    // an entry whose stream does not decompress to its recorded size.
    std::optional<Asset> load(std::string_view key) const;

private:
    std::span<const CompressedAsset> entries_;
};

// Content type for a key, by its extension; text types carry charset utf-8.
std::string content_type_for(std::string_view key);

// "pelmora://localhost/control.html?x#y" -> "/control.html"; nullopt for any other scheme
// or host. A bare origin maps to "/index.html".
std::optional<std::string> asset_key_for_url(std::string_view url);

// The URL a window's page name ("control.html") is loaded from.
std::string page_url(std::string_view page);

}  // namespace pelmora::shell
