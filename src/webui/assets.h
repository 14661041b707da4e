// The console page's files, compiled into the program from src/webui/assets
// (every file of that folder), served from memory.
#pragma once

#include <string_view>

namespace ombrix::webui {

struct Asset {
  std::string_view name;  // file name inside assets/, e.g. "app.js"
  std::string_view data;
};

// nullptr when no asset has that name.
const Asset* FindAsset(std::string_view name);
// The content type for a file name, from its extension.
std::string_view AssetContentType(std::string_view name);

}  // namespace ombrix::webui
