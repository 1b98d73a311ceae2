/*
 * Turns a page URL into a table key, finds the compressed entry under that key, and hands back its
 * bytes decompressed in full with a content type chosen by the key's extension. Mapping and
 * loading are separate steps, so a key that asset_key_for_url returns may still be unknown to
 * AssetTable::load. Nothing is cached: each load decompresses again.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "origin.hpp"

namespace pelmora::shell {

namespace {

// Case is ignored, as for schemes and hosts in URLs. The casts are needed because tolower is
// undefined for negative char values.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The match is exact, case included, and the first of equal keys wins. The pointer goes into the
// caller's table.
const CompressedAsset* find_entry(std::span<const CompressedAsset> entries, std::string_view key) {
    for (const auto& entry : entries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

}  // namespace

std::optional<Asset> AssetTable::load(std::string_view key) const {
    const CompressedAsset* entry = find_entry(entries_, key);
    if (entry == nullptr)
        return std::nullopt;
    Asset asset;
    asset.bytes.resize(entry->original_size);
    // Going in, the room in the buffer; coming out, the bytes written. A stream that ends early
    // leaves a smaller count, which the check below turns into nullopt.
    std::size_t decoded = entry->original_size;
    // The output buffer is exactly the recorded size: a stream that would produce more fails.
    const auto result = BrotliDecoderDecompress(entry->size, entry->data, &decoded,
                                                reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size) {
        return std::nullopt;
    }
    asset.content_type = content_type_for(key);
    return asset;
}

std::string content_type_for(std::string_view key) {
    if (ends_with(key, ".html") || ends_with(key, ".htm"))
        return "text/html; charset=utf-8";
    if (ends_with(key, ".css"))
        return "text/css; charset=utf-8";
    if (ends_with(key, ".js") || ends_with(key, ".mjs"))
        return "application/javascript; charset=utf-8";
    if (ends_with(key, ".json"))
        return "application/json; charset=utf-8";
    if (ends_with(key, ".svg"))
        return "image/svg+xml";
    if (ends_with(key, ".png"))
        return "image/png";
    return "application/octet-stream";
}

std::optional<std::string> asset_key_for_url(std::string_view url) {
    if (!iequals_prefix(url, kPageOrigin))
        return std::nullopt;
    std::string_view rest = url.substr(kPageOrigin.size());
    // The host must end here: "pelmora://localhostile/..." is another host.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
        return std::nullopt;
    }
    // "/control.html?x#y" leaves "/control.html"; "?x" leaves nothing and so means the index page.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty() || rest == "/")
        return std::string("/index.html");
    return std::string(rest);
}

std::string page_url(std::string_view page) {
    // "control.html" and "/control.html" give the same URL.
    std::string url(kPageOrigin);
    if (page.empty() || page.front() != '/')
        url += '/';
    url += page;
    return url;
}

}  // namespace pelmora::shell
