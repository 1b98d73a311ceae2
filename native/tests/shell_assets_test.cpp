// The embedded pages: every file of the front-end folder comes back byte for byte, under
// its key and content type; nothing else is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "assets.hpp"

namespace fs = std::filesystem;
using pelmora::shell::AssetTable;
using pelmora::shell::CompressedAsset;
using pelmora::shell::embedded_assets;

namespace {

// Compares the embedded asset table with the front-end folder as it is on disk when the tests run,
// then probes the table with unknown keys and damaged entries. The folder path is compiled in
// through PELMORA_FRONTEND_DIR, and files are read in binary mode so that no newline translation
// disturbs the comparison. The last test covers the step before a lookup, turning a URL into a
// table key.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at the top level of the folder only and skips other extensions. A set is used because
// directory iteration has no defined order.
std::set<std::string> page_files() {
    std::set<std::string> keys;
    for (const auto& entry : fs::directory_iterator(PELMORA_FRONTEND_DIR)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".html" || ext == ".css" || ext == ".js")) {
            keys.insert("/" + entry.path().filename().string());
        }
    }
    return keys;
}

}  // namespace

TEST(EmbeddedAssets, EveryPageRoundTripsByteForByte) {
    const AssetTable table(embedded_assets());
    const auto files = page_files();
    ASSERT_FALSE(files.empty());
    std::set<std::string> keys;
    for (const auto& e : embedded_assets())
        keys.insert(std::string(e.key));
    // Equality works both ways: a file left out of the table fails, and so does an entry with no
    // file.
    EXPECT_EQ(keys, files);
    for (const auto& key : files) {
        SCOPED_TRACE(key);
        const auto asset = table.load(key);
        ASSERT_TRUE(asset.has_value());
        // The leading slash has to go: appending "/control.html" to a path would replace the
        // folder instead of extending it.
        EXPECT_EQ(asset->bytes, read_file(fs::path(PELMORA_FRONTEND_DIR) / key.substr(1)));
    }
}

// The names are spelled out because a page missing from both the folder and the table would still
// pass the comparison between the two.
TEST(EmbeddedAssets, HoldsTheSixPagesCompressed) {
    const AssetTable table(embedded_assets());
    for (const char* key : {"/control.html", "/control.css", "/control.js", "/index.html", "/styles.css", "/main.js"}) {
        EXPECT_TRUE(table.load(key).has_value()) << key;
    }
    for (const auto& e : embedded_assets()) {
        // Text compresses: a stored entry as large as its file would mean it was not compressed.
        if (e.original_size > 256) {
            EXPECT_LT(e.size, e.original_size) << e.key;
        }
    }
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    const AssetTable table(embedded_assets());
    struct Case {
        const char* key;
        const char* type;
    };
    for (const Case& c :
         {Case{"/control.html", "text/html; charset=utf-8"}, Case{"/control.css", "text/css; charset=utf-8"},
          Case{"/main.js", "application/javascript; charset=utf-8"}, Case{"/picture.svg", "image/svg+xml"},
          Case{"/blob.bin", "application/octet-stream"}}) {
        EXPECT_EQ(pelmora::shell::content_type_for(c.key), c.type) << c.key;
        // The type is derived from the key alone, so the svg and bin cases need no entry; this
        // second check runs only for keys the table holds.
        if (const auto asset = table.load(c.key)) {
            EXPECT_EQ(asset->content_type, c.type);
        }
    }
}

// Lookup is by exact key, so a change of case, a missing or doubled slash, or a trailing slash is
// a miss.
TEST(EmbeddedAssets, UnknownKeysAreRefused) {
    const AssetTable table(embedded_assets());
    for (const char* key : {"", "/", "control.html", "/CONTROL.HTML", "/nope.html", "/../src/control.html",
                            "/assets/logo.svg", "/etc/passwd", "/control.html/", "//control.html"}) {
        EXPECT_FALSE(table.load(key).has_value()) << key;
    }
}

TEST(EmbeddedAssets, DamagedEntriesAreRefused) {
    const auto real = embedded_assets();
    ASSERT_FALSE(real.empty());
    const CompressedAsset good = real.front();
    // The table entry holds a raw pointer into this vector, so it must live until the last load.
    const std::vector<unsigned char> garbage = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x01};
    // Each entry spoils one property of a valid one. The first two keep the stream intact and put
    // the declared size off by one byte in either direction, so an exact length match is required.
    const CompressedAsset broken[] = {
        {"/short.txt", good.data, good.size, good.original_size - 1},  // decodes to more
        {"/long.txt", good.data, good.size, good.original_size + 1},   // decodes to less
        {"/cut.txt", good.data, good.size / 2, good.original_size},    // stream cut short
        {"/junk.txt", garbage.data(), garbage.size(), 10},
    };
    const AssetTable table(broken);
    for (const auto& e : broken)
        EXPECT_FALSE(table.load(e.key).has_value()) << e.key;
}

TEST(AssetUrls, MapOnlyOurOriginOntoKeys) {
    struct Case {
        const char* url;
        std::optional<std::string> key;
    };
    // Scheme and host match in any case, the query and fragment are dropped, and an empty path or
    // "/" becomes /index.html. The host must match whole: "localhostile" begins with "localhost"
    // and still gives no key.
    const Case cases[] = {
        {"pelmora://localhost/control.html", "/control.html"},
        {"pelmora://localhost/index.html?x=1#top", "/index.html"},
        {"PELMORA://LOCALHOST/main.js", "/main.js"},
        {"pelmora://localhost", "/index.html"},
        {"pelmora://localhost/", "/index.html"},
        {"pelmora://localhostile/control.html", std::nullopt},
        {"pelmora://evil/control.html", std::nullopt},
        {"file:///work/main/src/control.html", std::nullopt},
        {"http://localhost/control.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelmora::shell::asset_key_for_url(c.url), c.key) << c.url;
    }
    EXPECT_EQ(pelmora::shell::page_url("control.html"), "pelmora://localhost/control.html");
    // The two functions have to stay inverses, so that a URL built for a page leads back to that
    // page's key.
    EXPECT_EQ(pelmora::shell::asset_key_for_url(pelmora::shell::page_url("index.html")), "/index.html");
}
