/*
 * Builds the texts that start the program at login and escapes each value for the format it lands
 * in. An options struct first becomes an argument vector, and one of three builders then turns
 * such a vector into a property list, a systemd unit or a desktop entry, passing every argument
 * through that format's own escaper. The functions share no state and write no files, so calls may
 * come in any order. Builders report unusable input as an error result, whereas the XML and
 * systemd escapers accept any bytes and replace or escape what the format cannot carry.
 */
#include "platform/autostart_text.h"

#include <cstdint>
#include <string>

#include "base/strings.h"

namespace ombrix::platform::autostart {
namespace {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for an
// invalid sequence (overlong forms, surrogates and values past U+10FFFF
// included).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must ensure i < s.size(). On failure *cp is left untouched, so only a nonzero
  // return makes it meaningful.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  // min is the smallest value that needs this many bytes; comparing against it at the end is what
  // rejects overlong forms, such as C0 80 for zero.
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is never read past
  // it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E5 AE B6 gives 0x5, then 0x16E, then 0x5BB6.
    v = (v << 6) | (cc & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool XMLChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

const char kHex[] = "0123456789abcdef";

// Always two digits, so 0x01 becomes \x01 and a hex digit that follows in the argument cannot
// change the value.
std::string HexByte(unsigned char c) {
  std::string out = "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
  return out;
}

}  // namespace

std::string XMLEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, &cp);
    if (len == 0) {
      // Only one byte is skipped after a failed decode, so scanning resumes at the very next byte.
      // ED A0 80, an encoded surrogate, therefore yields three replacement characters, not one.
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (XMLChar(cp)) {
          // Copies the original bytes, so valid text passes through without being encoded again.
          out.append(text.substr(i, len));
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    i += len;
  }
  return out;
}

base::Result<std::string> BuildLaunchAgentPlist(std::string_view label,
                                                const std::vector<std::string>& args) {
  if (args.empty()) return base::Err("自启动命令为空");
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += "\t<string>" + XMLEscapeText(label) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  for (const std::string& a : args) s += "\t\t<string>" + XMLEscapeText(a) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<false/>\n";
  s += "\t<key>ProcessType</key>\n";
  s += "\t<string>Interactive</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

std::string DetectAppBundleFromExecutable(std::string_view path) {
  // Clean: drop repeated and trailing slashes; "." parts are dropped too.
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(path, '/')) {
    if (p.empty() || p == ".") continue;
    // A ".." cancels the part before it; with nothing to cancel it is kept as a part. This works
    // on the text alone, and symbolic links are not resolved.
    if (p == ".." && !parts.empty()) {
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  // The shortest match has four parts: bundle, Contents, MacOS and executable. The check also
  // keeps n - 4 below from wrapping around.
  if (parts.size() < 4) return "";
  size_t n = parts.size();
  if (base::ToLower(parts[n - 2]) != "macos" || base::ToLower(parts[n - 3]) != "contents") return "";
  std::string app = base::ToLower(parts[n - 4]);
  // A name of just ".app" has four characters and is refused, as a bundle needs something before
  // the suffix.
  if (app.size() <= 4 || !base::EndsWith(app, ".app")) return "";
  // A relative path gets "." in front, so "A.app/Contents/MacOS/x" gives "./A.app".
  std::string out = !path.empty() && path[0] == '/' ? "" : ".";
  // Stops after index n - 4, the bundle itself. The parts are taken as given, not lower-cased, so
  // "Ombrix.APP" keeps its case.
  for (size_t i = 0; i + 3 < n; i++) out += "/" + parts[i];
  return out;
}

std::vector<std::string> CoreHeadlessArgs(const CoreLaunchOptions& o) {
  std::vector<std::string> args = {o.executable, "--headless"};
  if (!o.config_dir.empty()) args.push_back("--config-dir=" + o.config_dir);
  // A port outside 1 to 65535, such as 0 for "not given", is left out rather than passed on.
  if (o.port >= 1 && o.port <= 65535) args.push_back("--port=" + std::to_string(o.port));
  if (!o.bind_interface.empty()) args.push_back("--bind-interface=" + o.bind_interface);
  if (o.lan_ui) args.push_back("--lan-ui");
  return args;
}

std::string SystemdQuoteArg(std::string_view arg, bool executable) {
  // "%" and "$" count as safe because doubling, not quoting, is what neutralises them. Backslash,
  // quotes, blanks, ";" and every byte from 0x80 up force quotes.
  auto safe = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '=' || c == ',' ||
           c == ':' || c == '@' || c == '%' || c == '$';
  };
  // An empty argument must be quoted, otherwise the word would vanish from the command line.
  bool plain = !arg.empty();
  for (unsigned char c : arg) plain = plain && safe(c);
  std::string out;
  if (!plain) out += '"';
  for (size_t i = 0; i < arg.size();) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    // Specifiers (%x) and variables ($X, ${X}) are expanded inside quotes
    // too; doubled they stand for themselves.
    if (c == '%' || (c == '$' && !executable)) {
      out += static_cast<char>(c);
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // Neither character is in the safe set, so these escapes always end up inside double quotes.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      i++;
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += HexByte(c);
      i++;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = DecodeUTF8(arg, i, &cp);
      if (len == 0) {  // a unit file is UTF-8; other bytes go in as escapes
        out += HexByte(c);
        i++;
      } else {
        out.append(arg.substr(i, len));
        i += len;
      }
      continue;
    }
    out += static_cast<char>(c);
    i++;
  }
  if (!plain) out += '"';
  return out;
}

base::Result<std::string> BuildSystemdUserUnit(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0][0] != '/')
    return base::Err("无法确定 ombrix-core 的绝对路径");
  std::string exec;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) exec += ' ';
    // Only the first word is treated as the executable, which keeps its "$" single.
    exec += SystemdQuoteArg(args[i], i == 0);
  }
  std::string s;
  s += "# Written by Ombrix when start at login is turned on; removed when it is turned off.\n";
  s += "[Unit]\n";
  s += "Description=Ombrix home relay\n";
  s += "\n";
  s += "[Service]\n";
  // With this type systemd counts the start as complete only once the service reports readiness,
  // and WatchdogSec below expects regular keep-alive messages, so the started program has to send
  // both.
  s += "Type=notify\n";
  s += "ExecStart=" + exec + "\n";
  s += "Restart=on-failure\n";
  s += "RestartSec=5s\n";
  s += "TimeoutStopSec=15s\n";
  s += "WatchdogSec=30s\n";
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=default.target\n";
  return s;
}

base::Result<std::string> DesktopExecQuote(std::string_view arg) {
  const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F) return base::Err("自启动命令参数包含控制字符");
    if (reserved.find(static_cast<char>(c)) != std::string_view::npos) quote = true;
  }
  // Quoting rule first (inside quotes " ` $ \ take a backslash), then the
  // string escape of the value (every backslash doubled), then field codes
  // ("%" doubled).
  std::string q;
  if (quote) q += '"';
  for (char c : arg) {
    // Applies only when quoting. All four characters are in the reserved set, so an argument that
    // holds one is always quoted.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) q += '\\';
    q += c;
  }
  if (quote) q += '"';
  std::string out;
  for (char c : q) {
    // Runs over the already quoted text, so it doubles the backslashes added above too: $x becomes
    // "\$x" and then "\\$x", and one original backslash ends as four.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> BuildAutostartDesktopEntry(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return base::Err("自启动命令为空");
  std::string exec;
  for (const std::string& a : args) {
    base::Result<std::string> q = DesktopExecQuote(a);
    // One argument that cannot be written fails the whole entry, so no shortened command is ever
    // produced.
    if (!q.ok()) return q.error();
    // A quoted argument is never empty, since an empty one becomes a pair of quotes. An empty exec
    // therefore means that this is the first argument.
    if (!exec.empty()) exec += ' ';
    exec += *q;
  }
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Ombrix\n";
  s += "Comment=Ombrix home relay\n";
  s += "Exec=" + exec + "\n";
  s += "Terminal=false\n";
  s += "NoDisplay=true\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

}  // namespace ombrix::platform::autostart
