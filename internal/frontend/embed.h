// Files embedded into the program at build time (cmake/EmbedFiles.cmake) from explicit lists.
#pragma once

#include <cstddef>
#include <vector>

namespace varnel::embed {

struct File {
  const char* name;  // "htmx.min.js", "novnc/core/rfb.js", "layout/head.tpl"
  const char* data;
  size_t size;
};

// The "/static/" tree and the template tree, each in its own table so that no path into the one
// ever reaches the other.
const std::vector<File>& staticFiles();
const std::vector<File>& templateFiles();

}  // namespace varnel::embed
