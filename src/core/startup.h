// The service core's entry: option parsing, the one-shot lives (--version,
// --selftest) and the start-up sequence of the service life, up to the wait
// for a stop signal and the orderly stop.
#pragma once

#include <string>
#include <vector>

#include "core/env.h"

namespace ombrix::core {

// Fatal start-up messages (each printed as one line to stderr, status 1).
inline constexpr char kMsgBadMemLimit[] = "无效 --mem-limit 参数：";
inline constexpr char kMsgBadTCPPorts[] = "无效 --allow-tcp-ports 参数：";
inline constexpr char kMsgBadUDPPorts[] = "无效 --allow-udp-ports 参数：";
inline constexpr char kMsgRelayInit[] = "初始化中转配置失败: ";
inline constexpr char kMsgServiceConfig[] = "应用通用服务配置失败: ";
inline constexpr char kMsgConsoleStart[] = "启动控制台服务失败: ";
inline constexpr char kMsgReadyFile[] = "写入 ready-file 失败: ";

inline constexpr char kSingleInstanceName[] = "Lumenwick_Ombrix_SingleInstance";

// Runs the program with its arguments (args[0] is the program name) and the
// given environment; returns the process exit status.
int CoreMain(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace ombrix::core
