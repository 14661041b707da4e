// The service core's entry: option parsing, the one-shot lives (--version,
// --selftest) and the start-up sequence of the service life, up to the wait
// for a stop signal and the orderly stop.
#pragma once

#include <string>
#include <string_view>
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

// Start-up feedback: one line each on stderr beside the event log, saying
// what happened and what to do. Not fatal; the placeholders are filled in
// order by FormatFeedback.
inline constexpr char kMsgConfigLoaded[] = "配置文件：%s（已有配置，沿用原配对身份）";
inline constexpr char kMsgConfigCreated[] =
    "配置文件：%s（新建：已生成新的配对身份；如需沿用已有配置，请检查 --config-dir）";
inline constexpr char kMsgConfigReplaced[] =
    "警告：配置文件 %s 无法使用（%s），已另存为 %s 并生成新的配对身份；请在手机上重新扫码配对";
inline constexpr char kMsgPortIgnored[] =
    "警告：已忽略 --port %s（端口需为 1-65535），使用已保存的端口 %s";
inline constexpr char kMsgStaticIPRefused[] =
    "警告：已忽略 --ps5-ips 中的 %s：静态主机地址必须是局域网私网 IPv4 地址（10.x、172.16-31.x、192.168.x）";
inline constexpr char kMsgBindInterfaceMissing[] =
    "警告：找不到 --bind-interface 指定的网卡 %s；请用 ip link 查看网卡名后重新指定（此时无法扫描局域网主机）";
inline constexpr char kMsgBindInterfaceNoLAN[] =
    "警告：--bind-interface 指定的网卡 %s 上没有局域网私网 IPv4 地址；请检查其网络连接或换一个网卡";
inline constexpr char kMsgNoLAN[] =
    "警告：未找到可用的局域网 IPv4 网卡，无法扫描局域网主机；请检查网线或 Wi-Fi 连接，或用 --bind-interface 指定网卡";
inline constexpr char kMsgNameRefused[] = "警告：未采用 --name：%s（保留原名称「%s」）";
inline constexpr char kMsgRelayStartFailed[] =
    "中转服务启动失败：%s；请检查 UDP 端口 %s 是否已被其他程序占用，或用 --port 换一个端口（控制台仍可使用）";

// Fills the %s placeholders of a feedback text in order.
std::string FormatFeedback(std::string_view format, const std::vector<std::string>& args);

// The pieces of --ps5-ips that are not accepted as static console
// addresses (not strict IPv4, or not a private LAN address), in order.
std::vector<std::string> RefusedStaticConsoleIPs(std::string_view text);

inline constexpr char kSingleInstanceName[] = "Lumenwick_Ombrix_SingleInstance";

// Runs the program with its arguments (args[0] is the program name) and the
// given environment; returns the process exit status.
int CoreMain(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace ombrix::core
