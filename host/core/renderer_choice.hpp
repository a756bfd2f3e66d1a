#pragma once
// Which of WebKit's ways of drawing the page suits this machine.

#include <string>

namespace velorin {

/// The WebKit variable that turns the DMA-BUF renderer off when set to "1".
inline constexpr const char* kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

/// True when the DMA-BUF renderer is to be turned off: the user set nothing of it
/// (`user_setting` is the variable's value, or null) and `dri_folder` holds no GPU render
/// node (no "renderD…" entry). Without one that renderer draws every frame in software,
/// and shows the window's first picture late.
bool dmabuf_renderer_should_be_off(const char* user_setting, const std::string& dri_folder);

}  // namespace velorin
