// The host's side of the loopback bridge: reads bridge.json, makes sure the port it names is
// held by the application of that file (same user, same pid), sends one request line and reads
// one reply line; starts the application when nobody answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velloran::native_host {

struct BridgeInfo {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
};

// bridge.json as written by the application: an object with port, token and pid in any order
// (others ignored), or the array [port, token, pid]. Nothing when a member is missing, of the
// wrong type or out of range, or when anything but white space follows.
[[nodiscard]] std::optional<BridgeInfo> parse_bridge_info(std::string_view text);

// True when a socket listening on 127.0.0.1:`port` is open in process `pid`, and both belong
// to the calling user (the listener's owner in /proc/net/tcp, the process in /proc/<pid>).
[[nodiscard]] bool listener_belongs_to(std::uint16_t port, pid_t pid);

// The data folder by the application's own rules ($XDG_DATA_HOME/Velloran, else
// ~/.local/share/Velloran); never created here.
[[nodiscard]] std::optional<std::filesystem::path> host_data_dir();

// Every wait of the client, in one place so tests can shorten them.
struct ClientTimes {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds retry_pause{250};
  int retries = 40;
};

// How one exchange ended.
enum class Exchange {
  answered,     // a JSON reply came back
  unreachable,  // nothing was sent: no bridge.json, nobody listening, not our application
  turned_away,  // the server reset the connection before reading it (too many connections)
  lost,         // the request went out and no usable reply came back
};

struct ExchangeResult {
  Exchange outcome = Exchange::unreachable;
  nlohmann::json reply;  // when answered
};

// One exchange: bridge.json read afresh, a new connection, one request, one reply.
[[nodiscard]] ExchangeResult bridge_request(const std::filesystem::path& data_dir, std::string_view origin,
                                            const nlohmann::json& message, std::chrono::milliseconds limit,
                                            const ClientTimes& times = {});

inline constexpr std::string_view kNotRunningReply =
    R"({"error":"Velloran is not running and could not be started","ok":false})";
// The application is there but turned every attempt away (all its connections were taken).
inline constexpr std::string_view kBusyReply =
    R"({"error":"Velloran is busy and could not take the request; try again in a moment","ok":false})";
inline constexpr std::string_view kStoppedAnsweringReply =
    R"({"error":"Velloran stopped answering; check the download list before trying again","ok":false})";

// Starts the application in the background, detached from the caller; false when it could not.
using StartApplication = std::function<bool()>;

// The exchange with retries: the application is started (once) when nobody answers, and the
// request is sent again only while it has never gone out, since a repeated "add" would add twice.
// When the last attempt was turned away the answer says the application is busy, not absent.
[[nodiscard]] nlohmann::json forward_to_app(const std::filesystem::path& data_dir, std::string_view origin,
                                            const nlohmann::json& message, std::chrono::milliseconds limit,
                                            const StartApplication& start, const ClientTimes& times = {});

// Starts this program file with "--background" in a session of its own, standard streams on
// /dev/null, not waited for.
[[nodiscard]] bool start_application_detached();

}  // namespace velloran::native_host
