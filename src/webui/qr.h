// QR codes of the pairing link: the module matrix (libqrencode, level L,
// smallest version, 4-module quiet zone), drawn as SVG, as PNG (libpng) and
// as terminal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::webui {

// A square matrix of modules, quiet zone included; true = dark.
struct QRMatrix {
  int size = 0;
  std::vector<bool> dark;  // row-major, size * size
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

inline constexpr int kQRQuietZone = 4;

base::Result<QRMatrix> EncodeQRMatrix(std::string_view content);
// The SVG drawing: viewBox 0 0 n n, a white background and one path of
// 1-module-high rectangles, one per run of dark modules in a row.
std::string QRMatrixToSVG(const QRMatrix& m);
base::Result<std::string> encodeQRSVG(std::string_view content);
// PNG with `scale` pixels per module (black on white, 8-bit grey).
base::Result<std::string> QRMatrixToPNG(const QRMatrix& m, int scale);
// 8 pixels per module; when that fails, once more as a 512 x 512 image.
base::Result<std::string> EncodeQRPNG(std::string_view content);
// Two module rows per text line: light/light "█", dark/dark " ", light over
// dark "▀", dark over light "▄"; an odd last row "▀" for light and " " for
// dark. Every line ends with "\n".
std::string QRMatrixToTerminalText(const QRMatrix& m);

}  // namespace ombrix::webui
