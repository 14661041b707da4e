// Big-endian byte reading and writing for wire formats. The reader checks
// every length before it reads; a failed read leaves it in the failed state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix::base {

// The Put and Get helpers check no length: the caller provides 2, 4 or 8 bytes at p.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  // Widening to uint32_t first keeps a top byte of 0x80 or more out of the sign bit of int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Reads front to back over memory it does not own. Failure sticks: after U32 fails on 3 remaining
// bytes, U8 fails too, so a caller can read several fields and check ok() once. A failed read
// leaves its output untouched.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : d_(data) {}
  size_t remaining() const { return ok_ ? d_.size() - pos_ : 0; }
  bool ok() const { return ok_; }
  bool U8(uint8_t* v) {
    if (!Need(1)) return false;
    *v = d_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (!Need(2)) return false;
    *v = GetU16(&d_[pos_]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (!Need(4)) return false;
    *v = GetU32(&d_[pos_]);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (!Need(8)) return false;
    *v = GetU64(&d_[pos_]);
    pos_ += 8;
    return true;
  }
  // Hands out a view into the input, not a copy, so it is valid only as long as that memory.
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (!Need(n)) return false;
    *out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> Rest() {
    if (!ok_) return {};
    auto r = d_.subspan(pos_);
    pos_ = d_.size();
    return r;
  }

 private:
  bool Need(size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to a vector the caller owns, which must outlive the writer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(v); }
  void U16(uint16_t v) {
    size_t p = Grow(2);
    PutU16(out_->data() + p, v);
  }
  void U32(uint32_t v) {
    size_t p = Grow(4);
    PutU32(out_->data() + p, v);
  }
  void U64(uint64_t v) {
    size_t p = Grow(8);
    PutU64(out_->data() + p, v);
  }
  void Bytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void Bytes(std::string_view s) { out_->insert(out_->end(), s.begin(), s.end()); }

 private:
  // Returns an offset, not a pointer, because resize may move the data; callers take data()
  // afterwards.
  size_t Grow(size_t n) {
    size_t p = out_->size();
    out_->resize(p + n);
    return p;
  }
  std::vector<uint8_t>* out_;
};

}  // namespace ombrix::base
