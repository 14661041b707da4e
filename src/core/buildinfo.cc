/*
 * Builds one record from the version constant and the build-value macros, and prints it by way of
 * ordered JSON, so the line and the object cannot disagree.
 */
#include "core/buildinfo.h"

#include <ombrix_build_values.h>

namespace ombrix::core {

const Info& BuildInfo() {
  // Filled on the first call; later calls return the same object.
  static const Info info{std::string(kVersion), OMBRIX_GIT_COMMIT, OMBRIX_GIT_TAG,
                         OMBRIX_TREE_STATE, OMBRIX_BUILD_TIME};
  return info;
}

base::OrderedJson InfoToJson(const Info& info) {
  base::OrderedJson j = base::OrderedJson::object();
  j["version"] = info.Version;
  j["git_commit"] = info.GitCommit;
  if (!info.GitTag.empty()) j["git_tag"] = info.GitTag;
  j["tree_state"] = info.TreeState;
  if (!info.BuildTime.empty()) j["build_time"] = info.BuildTime;
  return j;
}

std::string InfoLine(const Info& info) { return base::DumpJson(InfoToJson(info)) + "\n"; }

}  // namespace ombrix::core
