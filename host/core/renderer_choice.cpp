/*
 * Decides from the user's setting and the DRI folder's entries whether WebKit's DMA-BUF renderer
 * is turned off.
 */
#include "renderer_choice.hpp"

#include <dirent.h>

#include <cstring>

namespace velorin {

bool dmabuf_renderer_should_be_off(const char* user_setting, const std::string& dri_folder) {
    // Any value the user set, even an empty one, is left alone.
    if (user_setting != nullptr) return false;
    DIR* dir = opendir(dri_folder.c_str());
    // A missing or unreadable folder counts as having no render node.
    if (dir == nullptr) return true;
    bool render_node = false;
    while (const dirent* entry = readdir(dir)) {
        // Prefix match, so "renderD128" counts.
        if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
            render_node = true;
            break;
        }
    }
    closedir(dir);
    return !render_node;
}

}  // namespace velorin
