// Helpers every relay and session test shares: a private directory that is
// removed with everything in it, and an envelope sealed without the
// sealing functions' checks.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "protocol/crypto.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

namespace ombrix::testsupport {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* p = ::mkdtemp(buf.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An envelope sealed without any of the sealing functions' checks (any
// type, any counter, even 0): what a broken or hostile phone could send.
inline std::vector<uint8_t> SealUnchecked(uint8_t type, uint64_t sessionId, uint64_t counter,
                                          std::span<const uint8_t> pt, const protocol::AEAD& aead) {
  std::vector<uint8_t> out(pt.size() + protocol::kEnvelopeOverhead);
  out[0] = protocol::kProtocolVersion;
  out[1] = type;
  base::PutU64(out.data() + 2, sessionId);
  base::PutU64(out.data() + 10, counter);
  const auto nonce = protocol::MakeNonce(counter);
  aead.Seal(std::span<uint8_t>(out).subspan(protocol::kEnvelopeHeaderSize), nonce,
            std::span<const uint8_t>(out).first(protocol::kEnvelopeHeaderSize), pt);
  return out;
}

}  // namespace ombrix::testsupport
