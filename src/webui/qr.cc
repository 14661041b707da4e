/*
 * Turns text into a square matrix of QR modules with libqrencode and draws that matrix as SVG, PNG
 * or terminal text. EncodeQRMatrix comes first; encodeQRSVG and EncodeQRPNG chain it with a
 * drawing step and pass its error on. The drawing code reads modules through at(), which checks no
 * bounds, so x and y must stay within 0 to size - 1.
 */
#include "webui/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ombrix::webui {

base::Result<QRMatrix> EncodeQRMatrix(std::string_view content) {
  if (content.empty()) return base::Err("qr: empty content");
  std::string text(content);
  // The library reads a C string, so text after a NUL would be dropped from the code.
  if (text.find('\0') != std::string::npos) return base::Err("qr: content holds a NUL byte");
  // Cleared first, so that a value found after a failed call comes from that call.
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
  if (!code) {
    if (errno == ERANGE) return base::Err("qr: content too long");
    return base::Err(std::string("qr: ") + std::strerror(errno ? errno : EINVAL));
  }
  QRMatrix m;
  int w = code->width;
  m.size = w + 2 * kQRQuietZone;
  m.dark.assign(static_cast<size_t>(m.size) * m.size, false);
  // Bit 0 of a library byte is the dark flag. For "hello" w is 21 and size 29, so module (0, 0)
  // goes to index 4 * 29 + 4 = 120.
  for (int y = 0; y < w; y++)
    for (int x = 0; x < w; x++)
      m.dark[static_cast<size_t>(y + kQRQuietZone) * m.size + x + kQRQuietZone] =
          (code->data[y * w + x] & 1) != 0;
  return m;
}

std::string QRMatrixToSVG(const QRMatrix& m) {
  const int n = m.size;
  std::string out;
  out.reserve(static_cast<size_t>(n) * n / 2 + 256);
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
                "shape-rendering=\"crispEdges\">",
                n, n);
  out += buf;
  std::snprintf(buf, sizeof buf, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>", n, n);
  out += buf;
  out += "<path fill=\"#000000\" d=\"";
  for (int y = 0; y < n; y++) {
    int x = 0;
    while (x < n) {
      if (!m.at(x, y)) {
        x++;
        continue;
      }
      // Length of the dark run from x. Seven dark modules from (4, 4) become "M4,4h7v1h-7z".
      int k = 0;
      while (x + k < n && m.at(x + k, y)) k++;
      std::snprintf(buf, sizeof buf, "M%d,%dh%dv1h-%dz", x, y, k, k);
      out += buf;
      x += k;
    }
  }
  out += "\"/></svg>";
  return out;
}

base::Result<std::string> encodeQRSVG(std::string_view content) {
  base::Result<QRMatrix> m = EncodeQRMatrix(content);
  if (!m.ok()) return m.error();
  if (m->size == 0) return base::Err("empty qr bitmap");
  return QRMatrixToSVG(*m);
}

namespace {

void PngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
void PngFlush(png_structp) {}

// Draws the matrix into a width x width grey image: pixel (px, py) shows
// module (px * n / width, py * n / width).
base::Result<std::string> RenderPNG(const QRMatrix& m, int width) {
  if (m.size <= 0 || width <= 0 || width > 16384) return base::Err("qr png: bad size");
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Err("qr png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Err("qr png: out of memory");
  }
  // Built before setjmp, because a longjmp must not skip the destructor of an object made after
  // it.
  std::vector<png_byte> row(static_cast<size_t>(width));
  // libpng jumps back here with a nonzero value when a later call fails.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Err("qr png: encoding failed");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, width, width, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int py = 0; py < width; py++) {
    // With 29 modules in 512 pixels, row 17 gives 493 / 512 = 0 and row 18 gives 522 / 512 = 1.
    int my = static_cast<int>(static_cast<int64_t>(py) * m.size / width);
    for (int px = 0; px < width; px++) {
      int mx = static_cast<int>(static_cast<int64_t>(px) * m.size / width);
      row[px] = m.at(mx, my) ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

base::Result<std::string> QRMatrixToPNG(const QRMatrix& m, int scale) {
  // Dividing avoids overflow in size * scale; scale 8 allows up to 2048 modules.
  if (scale <= 0 || m.size <= 0 || m.size > 16384 / scale) return base::Err("qr png: bad size");
  return RenderPNG(m, m.size * scale);
}

base::Result<std::string> EncodeQRPNG(std::string_view content) {
  base::Result<QRMatrix> m = EncodeQRMatrix(content);
  if (!m.ok()) return m.error();
  base::Result<std::string> png = QRMatrixToPNG(*m, 8);
  if (png.ok()) return png;
  return RenderPNG(*m, 512);
}

std::string QRMatrixToTerminalText(const QRMatrix& m) {
  std::string out;
  // Light modules are printed as blocks, which suits light text on a dark background.
  for (int y = 0; y < m.size; y += 2) {
    for (int x = 0; x < m.size; x++) {
      bool top = m.at(x, y);
      if (y + 1 >= m.size) {
        out += top ? " " : "▀";
        continue;
      }
      bool bottom = m.at(x, y + 1);
      if (!top && !bottom) out += "█";
      else if (top && bottom) out += " ";
      else if (!top && bottom) out += "▀";
      else out += "▄";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ombrix::webui
