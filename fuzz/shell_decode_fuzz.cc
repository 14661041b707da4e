// The shell's decoders of outside input: the ready file, the state and the
// action answers of the console, and the window's URL policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/logic/ready_file.h"
#include "shell/logic/relay_state.h"
#include "shell/logic/url_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ombrix::shell::DecodeReadyInfo(text, 1234);
  (void)ombrix::shell::DecodeRelayUIState(text);
  (void)ombrix::shell::DecodeActionAnswer(500, text);
  (void)ombrix::shell::DecideNavigation(text, "http://127.0.0.1:41234");
  (void)ombrix::shell::SafeDownloadName(text);
  return 0;
}
