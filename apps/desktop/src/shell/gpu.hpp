// Whether the web view's compositing would run on a GPU here. Without a DRM
// render node (a virtual machine, a remote or headless X server) or with Mesa
// told to render in software, WebKit composites through a software OpenGL
// (llvmpipe): measured under Xvfb, that made the first frame of the page
// several hundred milliseconds late and its web process about 100 MB
// larger, for nothing the page needs. The window then draws without
// compositing. Header-only, so the start-up benchmark's bare web view
// decides the same way.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantle::desktop {

inline bool gpu_compositing_available() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::strcmp(software, "0") != 0) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace vantle::desktop
