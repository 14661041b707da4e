// The texts of the login-start files, as pure functions: the macOS launch
// agent's property list, the Linux XDG autostart entry and the systemd user
// unit, and the command line that repeats the running core's options. The
// per-system code only decides which one to write and where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrix::platform::autostart {

inline constexpr char kLaunchAgentLabel[] = "com.lumenwick.ombrix";
inline constexpr char kDesktopFileName[] = "ombrix.desktop";
inline constexpr char kUserUnitName[] = "ombrix.service";
// Prefixes of the temporary files written before the rename.
inline constexpr char kPlistTempPrefix[] = ".ombrix-plist-";
inline constexpr char kDesktopTempPrefix[] = ".ombrix-desktop-";
inline constexpr char kUnitTempPrefix[] = ".ombrix-unit-";

// XML character data: & < > " ' become entities, tab/LF/CR numeric
// references, characters XML cannot hold (and invalid UTF-8) U+FFFD.
std::string XMLEscapeText(std::string_view text);
// The launch agent's property list: label, ProgramArguments, RunAtLoad,
// KeepAlive false, ProcessType Interactive. Fails without arguments.
base::Result<std::string> BuildLaunchAgentPlist(std::string_view label,
                                                const std::vector<std::string>& args);
// ".../Name.app" when path is ".../Name.app/Contents/MacOS/<exe>" (case
// ignored), else "".
std::string DetectAppBundleFromExecutable(std::string_view path);

// The core's own headless command line: executable, "--headless", then
// --config-dir, --port, --bind-interface, --lan-ui when they were given.
std::vector<std::string> CoreHeadlessArgs(const CoreLaunchOptions& o);

// One word of a systemd ExecStart= line: plain when it holds only safe
// characters, else double-quoted with C escapes; "%" is doubled so that no
// specifier is expanded, and in arguments "$" too (variables are expanded in
// the arguments only, never in the executable's path).
std::string SystemdQuoteArg(std::string_view arg, bool executable = false);
// The user unit that starts the core headless at login (Type=notify,
// restarted on failure, wanted by default.target). Fails without arguments
// or when the executable is not an absolute path.
base::Result<std::string> BuildSystemdUserUnit(const std::vector<std::string>& args);

// One argument of a desktop entry's Exec= key: quoted when it holds a
// reserved character, with the quoting and then the string escapes of the
// Desktop Entry format; "%" doubled. Control characters cannot be written
// there: an error.
base::Result<std::string> DesktopExecQuote(std::string_view arg);
// The XDG autostart entry that runs args at the start of a desktop session.
base::Result<std::string> BuildAutostartDesktopEntry(const std::vector<std::string>& args);

}  // namespace ombrix::platform::autostart
