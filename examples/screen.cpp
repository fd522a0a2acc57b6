// SPDX-License-Identifier: MIT
// screen.cpp - the two screens of screen.c through the C++ interface,
// qvplus.hpp: the home feed's shelves, then the files of a title.
//   qvplus-example-screen-cpp       canned answers
#include <qvplus/qvplus.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void add_routes(qvplus::client &c) {
    c.use_fake_http();
    c.set_base_url("https://catalog.demo.test");
    c.set_gcp_url("https://files.demo.test");
    c.fake_add_route("GET", "https://catalog.demo.test/?format=json&cap=15&profile=0", 200, "",
                     R"({"ok":true,"shelves":[{"title":"Popular","items":[{"id":"tt0133093","title":"The Demo"},)"
                     R"({"id":"tt0000002","title":"Another"}]},{"title":"New","items":[]}]})");
    c.fake_add_route("GET", "https://files.demo.test/api/AAA/IsMovie?imdbId=tt0133093", 200, "", "true");
    c.fake_add_route("GET", "https://files.demo.test/api/finder/getfiles?id=tt0133093&s=&e=&ex=true&uid=", 200, "",
                     R"([{"key":"f1","fileName":"The.Demo.1080p.mp4","size":1468006400,"videoWidth":1920,)"
                     R"("entries":[{"isActive":true,"uri":"https://cdn.demo.test/the-demo.mp4"}]}])");
}

// The home feed: each shelf's title and its items.
void show_home(qvplus::client &c) {
    qvplus::result home = c.home();
    for (std::size_t s = 0; s < home.count("/shelves"); s++) {
        const std::string shelf = "/shelves/" + std::to_string(s);
        std::printf("%s\n", std::string(home.get<std::string_view>((shelf + "/title").c_str(), "")).c_str());
        for (std::size_t i = 0; i < home.count((shelf + "/items").c_str()); i++) {
            const std::string item = shelf + "/items/" + std::to_string(i) + "/title";
            std::printf("  %s\n", std::string(home.get<std::string_view>(item.c_str(), "?")).c_str());
        }
    }
}

// A title's files: name, size, resolution and how the first entry plays.
void show_files(qvplus::client &c, const char *imdb_id) {
    qvplus::result files = c.detail_files(imdb_id, std::string(c.user_id()).c_str(), -1, true);
    for (std::size_t f = 0; f < files.count("/files"); f++) {
        const std::string at = "/files/" + std::to_string(f);
        std::printf("%s  %lld bytes  %s  %s\n",
                    std::string(files.get<std::string_view>((at + "/file_name").c_str(), "")).c_str(),
                    static_cast<long long>(files.get<std::int64_t>((at + "/size_bytes").c_str(), 0)),
                    std::string(files.get<std::string_view>((at + "/resolution_standard").c_str(), "")).c_str(),
                    std::string(files.get<std::string_view>((at + "/entries/0/entry_kind").c_str(), "")).c_str());
    }
}

}  // namespace

int main() {
    try {
        qvplus::client c;
        add_routes(c);
        show_home(c);
        show_files(c, "tt0133093");
        return 0;
    } catch (const qvplus::error &e) {
        std::fprintf(stderr, "failed: code %d, \"%s\", HTTP %d\n", e.code(), e.what(), e.http_status());
        return 1;
    }
}
