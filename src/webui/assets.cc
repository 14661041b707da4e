/*
 * Finds embedded files by exact name in a table made at build time and picks a content type from
 * the end of a file name.
 */
#include "webui/assets.h"

#include <cstddef>

#include "base/strings.h"

namespace ombrix::webui {

// Generated at build time (embed_assets.cmake).
extern const Asset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

// Scans in table order, so the first match wins; the pointer leads into the static table and must
// not be freed.
const Asset* FindAsset(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedAssetCount; i++)
    if (kEmbeddedAssets[i].name == name) return &kEmbeddedAssets[i];
  return nullptr;
}

std::string_view AssetContentType(std::string_view name) {
  if (base::EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (base::EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (base::EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (base::EndsWith(name, ".svg")) return "image/svg+xml";
  if (base::EndsWith(name, ".png")) return "image/png";
  if (base::EndsWith(name, ".json")) return "application/json";
  if (base::EndsWith(name, ".ico")) return "image/x-icon";
  if (base::EndsWith(name, ".txt")) return "text/plain; charset=utf-8";
  // Reached by endings not listed above, such as "font.woff2".
  return "application/octet-stream";
}

}  // namespace ombrix::webui
