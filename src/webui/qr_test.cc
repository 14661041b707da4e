/*
 * Tests the QR encoder and its three drawings against the module matrix. Most tests encode a short
 * text, draw it, and read the drawing back: the SVG with a regular expression, the PNG with
 * libpng, the terminal text by its lines. The last one checks that unusable content gives an
 * error.
 */
#include "webui/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <regex>

namespace ombrix::webui {
namespace {

// Decodes a grey PNG back into pixels.
std::vector<uint8_t> DecodePNG(const std::string& data, int* w, int* h) {
  // The simplified libpng API wants a zeroed struct with its version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // On failure w and h are left alone, so a caller that set them to 0 fails its size check.
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return {};
  // Set after the header is read, since that call fills img; it asks for one grey byte per pixel.
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return px;
}

TEST(QRTest, MatrixHasQuietZoneAndVersion1ForShortText) {
  auto m = EncodeQRMatrix("hello");
  ASSERT_TRUE(m.ok());
  // Version 1 is 21 modules wide, so the size is 21 + 8 = 29.
  EXPECT_EQ(m->size, 21 + 2 * kQRQuietZone);
  for (int i = 0; i < m->size; i++) {
    for (int q = 0; q < kQRQuietZone; q++) {
      EXPECT_FALSE(m->at(i, q));
      EXPECT_FALSE(m->at(q, i));
      EXPECT_FALSE(m->at(i, m->size - 1 - q));
      EXPECT_FALSE(m->at(m->size - 1 - q, i));
    }
  }
  EXPECT_TRUE(m->at(4, 4));  // finder pattern corner
}

TEST(QRTest, SVGRectanglesCoverExactlyTheDarkModules) {
  auto m = EncodeQRMatrix("lumenwick://relay?d=abc");
  ASSERT_TRUE(m.ok());
  std::string svg = QRMatrixToSVG(*m);
  int n = m->size;
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                          std::to_string(n) + " " + std::to_string(n) + "\"",
                      0),
            0u);
  EXPECT_NE(svg.find("<rect width=\"" + std::to_string(n) + "\" height=\"" + std::to_string(n) +
                     "\" fill=\"#ffffff\"/>"),
            std::string::npos);
  // Counts how often each module is painted, so both gaps and overlapping rectangles show up.
  std::vector<int> cover(static_cast<size_t>(n) * n, 0);
  std::regex piece(R"(M(\d+),(\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), piece); it != std::sregex_iterator();
       ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), k = std::stoi((*it)[3]);
    EXPECT_EQ(k, std::stoi((*it)[4]));
    for (int i = 0; i < k; i++) cover[static_cast<size_t>(y) * n + x + i]++;
  }
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) EXPECT_EQ(cover[static_cast<size_t>(y) * n + x], m->at(x, y) ? 1 : 0);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
}

TEST(QRTest, PNGIsEightPixelsPerModuleBlackOnWhite) {
  auto m = EncodeQRMatrix("lumenwick://relay?d=xyz");
  ASSERT_TRUE(m.ok());
  auto png = EncodeQRPNG("lumenwick://relay?d=xyz");
  ASSERT_TRUE(png.ok());
  int w = 0, h = 0;
  std::vector<uint8_t> px = DecodePNG(*png, &w, &h);
  ASSERT_EQ(w, m->size * 8);
  ASSERT_EQ(h, w);
  // Samples one inner pixel of each 8 x 8 block: module (4, 4) is read at pixel (37, 35).
  for (int y = 0; y < m->size; y++)
    for (int x = 0; x < m->size; x++)
      EXPECT_EQ(px[static_cast<size_t>(y * 8 + 3) * w + x * 8 + 5], m->at(x, y) ? 0 : 255);
}

TEST(QRTest, TerminalTextIsTwoRowsPerLine) {
  auto m = EncodeQRMatrix("hi");
  ASSERT_TRUE(m.ok());
  std::string t = QRMatrixToTerminalText(*m);
  // 29 rows -> 15 lines; the quiet zone's first line is all light/light.
  size_t lines = 0;
  for (char c : t) lines += c == '\n';
  EXPECT_EQ(lines, 15u);
  std::string full;
  for (int i = 0; i < m->size; i++) full += "█";
  EXPECT_EQ(t.substr(0, full.size()), full);
  // The odd last row: light modules only, so "▀" across.
  std::string last;
  for (int i = 0; i < m->size; i++) last += "▀";
  EXPECT_TRUE(t.ends_with(last + "\n"));
}

TEST(QRTest, ErrorsForEmptyAndOversizedContent) {
  EXPECT_FALSE(encodeQRSVG("").ok());
  // A QR code holds at most 2953 bytes at level L, so 8000 cannot fit.
  EXPECT_FALSE(EncodeQRPNG(std::string(8000, 'x')).ok());
}

}  // namespace
}  // namespace ombrix::webui
