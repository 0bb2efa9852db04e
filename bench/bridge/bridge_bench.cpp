// bridge_bench [runs]: starts a manager with its bridge in this process, then
//  1. runs the program file in host mode `runs` times (default 50), each with one ping frame,
//     timing process start to the reply read, with the child's peak RSS; /bin/true as the floor;
//  2. sends 1,000 pings over 8 parallel connections to the bridge and counts failures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <thread>
#include <vector>

#include "bridge/server.h"
#include "manager/operations.h"
#include "native_host/bridge_client.h"
#include "native_host/extension_id.h"
#include "native_host/frame.h"

extern char** environ;

namespace {

using namespace velloran;
using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  long rss_kib = 0;
  double cpu_ms = 0;  // user + system time of the child: what it costs, whatever the machine's load
};

// One child: `argv`, `input` on its standard input; time until its output ends and it exits.
Run run_child(std::vector<std::string> args, const std::string& input, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  // Reply read, then end of input: the host ends.
  std::string got;
  char buf[4096];
  while (true) {
    if (got.size() >= 4) {
      const std::uint32_t n = static_cast<unsigned char>(got[0]) | (static_cast<unsigned char>(got[1]) << 8);
      if (got.size() >= 4 + n) break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Peak RSS of the program itself (its own address space after exec), read while it waits for
  // the next message; the parent's pages it briefly shared before exec do not count.
  long hwm = 0;
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  return {ms, hwm, cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  char pattern[] = "/tmp/velloran-bridge-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const auto data = root / "xdg" / "Velloran";
  std::filesystem::create_directories(data);

  Runtime runtime{4, 2};
  auto store = load_store(data);
  ManagerConfig config;
  config.dataDir = data;
  config.store = store;
  config.runtime = &runtime;
  config.events = [](std::string_view, const nlohmann::json&) {};
  config.hooks.emit_all = [](std::string_view, const nlohmann::json&) {};
  auto manager = Manager::create(std::move(config));
  auto started = bridge::start_bridge(manager, [](std::string_view, const nlohmann::json&) {});
  if (!std::holds_alternative<std::shared_ptr<bridge::BridgeServer>>(started)) {
    std::cerr << "bridge: " << std::get<std::string>(started) << "\n";
    return 1;
  }
  auto server = std::get<std::shared_ptr<bridge::BridgeServer>>(started);

  const std::string origin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";
  const std::string ping = native_host::encode_frame(nlohmann::json{{"type", "ping"}});
  const std::vector<std::string> env{"XDG_DATA_HOME=" + (root / "xdg").string(), "HOME=" + root.string()};
  std::vector<double> host_ms, true_ms, host_cpu, true_cpu;
  long host_rss = 0;
  for (int i = 0; i < runs; ++i) {
    const Run h = run_child({VELLORAN_PROGRAM, origin}, ping, env);
    host_ms.push_back(h.ms);
    host_cpu.push_back(h.cpu_ms);
    host_rss = std::max(host_rss, h.rss_kib);
    const Run t = run_child({"/bin/true"}, "", env);
    true_ms.push_back(t.ms);
    true_cpu.push_back(t.cpu_ms);
  }
  std::cout << std::fixed << std::setprecision(2);
  std::cout << "host mode, start to ping reply: median " << median(host_ms) << " ms over " << runs
            << " runs (/bin/true " << median(true_ms) << " ms); CPU " << median(host_cpu) << " ms (/bin/true "
            << median(true_cpu) << " ms); peak RSS " << host_rss / 1024.0 << " MiB\n";

  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 125; ++i) {
        const auto r = native_host::bridge_request(data, origin, nlohmann::json{{"type", "ping"}}, std::chrono::seconds(10));
        if (r.outcome != native_host::Exchange::answered || r.reply.value("ok", false) != true) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::cout << "bridge: 1000 pings over 8 connections in " << total << " ms, " << failures.load() << " failed\n";

  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runtime.stop();
  std::filesystem::remove_all(root);
  return failures.load() == 0 ? 0 : 1;
}
