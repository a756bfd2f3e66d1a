/*
 * Checks dmabuf_renderer_should_be_off over a table of cases, each given its own numbered
 * subfolder of a temporary root as the device folder. The expected answer is true only when no
 * user setting is given and the folder has no render node; any setting, even an empty string,
 * gives false.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "renderer_choice.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

TEST(RendererChoice, OffOnlyWhenNothingIsSetAndNoRenderNodeIsThere) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/velorin-dri-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root(tmpl);
    struct Case {
        const char* what;
        const char* user_setting;
        std::vector<const char*> entries;  // null: no folder at all
        bool off;
    };
    const std::vector<Case> cases = {
        {"no dri folder", nullptr, {nullptr}, true},
        {"an empty dri folder", nullptr, {}, true},
        {"a display card but no render node", nullptr, {"card0", "by-path"}, true},
        {"a render node", nullptr, {"card0", "renderD128"}, false},
        {"the user turned it off", "1", {nullptr}, false},
        {"the user asked for it", "0", {nullptr}, false},
        {"the user set it empty", "", {}, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        const fs::path dri = root / std::to_string(k++);
        // A single null entry means no folder is made at all, while an empty vector still makes an
        // empty folder.
        if (c.entries.empty() || c.entries.front() != nullptr) {
            fs::create_directories(dri);
            // Writing an empty string just creates an empty file with that name.
            for (const char* name : c.entries) std::ofstream(dri / name) << "";
        }
        EXPECT_EQ(dmabuf_renderer_should_be_off(c.user_setting, dri.string()), c.off) << c.what;
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace velorin
