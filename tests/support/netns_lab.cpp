#include "tests/support/netns_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::edge::testing {
namespace {

constexpr const char* NS_PREFIX = "oe";

std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int decode_status(int st) {
  if (WIFEXITED(st))
    return WEXITSTATUS(st);
  if (WIFSIGNALED(st))
    return 128 + WTERMSIG(st);
  return -1;
}

void must(const RunResult& r, const std::string& what) {
  if (r.status != 0)
    throw std::runtime_error(what + " failed: " + r.output);
}

// The test process a lab name ("oe<pid>x<serial>...") belongs to, if it is one of ours.
std::optional<pid_t> owner_of(const std::string& name) {
  if (name.rfind(NS_PREFIX, 0) != 0)
    return std::nullopt;
  const std::size_t end = name.find('x');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string pid = name.substr(2, end - 2);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(std::stoi(pid));
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Namespaces and log folders whose owning test process has gone (killed by a time-out).
void NetnsLab::sweep_stale() {
  const RunResult list = run({"ip", "netns", "list"});
  std::istringstream in(list.output);
  std::string line;
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (auto owner = owner_of(name); owner && gone(*owner))
      run({"ip", "netns", "del", name});
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.ends_with("-logs") && entry.is_directory(ec)) {
      if (auto owner = owner_of(name); owner && gone(*owner))
        std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    auto args = c_args(argv);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    r.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

std::optional<std::string> NetnsLab::unavailable() {
  if (::geteuid() != 0)
    return "needs root to create network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return "/dev/net/tun is missing";
  return std::nullopt;
}

NetnsLab::NetnsLab(int edges) : prefix_(NS_PREFIX + std::to_string(::getpid()) + "x") {
  static int serial = 0;
  prefix_ += std::to_string(serial++);
  sweep_stale();
  dir_ = (std::filesystem::temp_directory_path() / (prefix_ + "-logs")).string();
  std::filesystem::create_directories(dir_);
  hub_ = prefix_ + "h";
  try {
    must(run({"ip", "netns", "add", hub_}), "create hub namespace");
    must(run({"ip", "-n", hub_, "link", "set", "lo", "up"}), "hub lo");
    must(run({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"}), "bridge");
    must(run({"ip", "-n", hub_, "addr", "add", supernode_ip() + "/24", "dev", "br0"}), "bridge address");
    must(run({"ip", "-n", hub_, "link", "set", "br0", "up"}), "bridge up");
    for (int i = 0; i < edges; ++i) {
      const std::string ns = prefix_ + "e" + std::to_string(i);
      must(run({"ip", "netns", "add", ns}), "create edge namespace");
      edges_.push_back(ns);
      const std::string hub_end = prefix_ + "v" + std::to_string(i);
      must(run({"ip", "-n", ns, "link", "set", "lo", "up"}), "lo");
      must(run({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", hub_end, "netns",
                hub_}),
           "veth");
      must(run({"ip", "-n", ns, "addr", "add", underlay_ip(i) + "/24", "dev", "eth0"}), "address");
      must(run({"ip", "-n", ns, "link", "set", "eth0", "up"}), "eth0 up");
      must(run({"ip", "-n", hub_, "link", "set", hub_end, "master", "br0"}), "bridge port");
      must(run({"ip", "-n", hub_, "link", "set", hub_end, "up"}), "port up");
    }
  } catch (...) {
    teardown();
    throw;
  }
}

NetnsLab::~NetnsLab() {
  teardown();
}

void NetnsLab::teardown() {
  for (pid_t pid : children_) {
    if (alive(pid))
      stop(pid, SIGKILL, 2000);
  }
  children_.clear();
  for (const auto& ns : edges_)
    run({"ip", "netns", "del", ns});
  edges_.clear();
  if (!hub_.empty())
    run({"ip", "netns", "del", hub_});
  hub_.clear();
  std::error_code ec;
  if (!std::getenv("ORVANE_KEEP_E2E_LOGS"))
    std::filesystem::remove_all(dir_, ec);
}

RunResult NetnsLab::exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

pid_t NetnsLab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& log_name,
                      int* input) {
  const std::string path = dir_ + "/" + log_name;
  int pipefd[2] = {-1, -1};
  if (input && ::pipe2(pipefd, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe for " + log_name);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      _exit(1);
    const int in = input ? pipefd[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    auto args = c_args(full);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (input) {
    ::close(pipefd[0]);
    *input = pipefd[1];
  }
  children_.push_back(pid);
  return pid;
}

bool NetnsLab::alive(pid_t pid) {
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == 0)
    return true;
  if (r == pid)
    std::erase(children_, pid);
  return false;
}

std::optional<int> NetnsLab::stop(pid_t pid, int sig, int timeout_ms) {
  if (sig != 0)
    ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      std::erase(children_, pid);
      return decode_status(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string NetnsLab::log(const std::string& log_name) const {
  std::ifstream in(dir_ + "/" + log_name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> NetnsLab::mgmt(const std::string& ns, int port, const std::string& request) {
  std::vector<std::string> lines;
  // setns changes only the calling thread's namespace, so the query gets a thread of its own.
  std::thread t([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
      return;
    ::close(nsfd);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval tv {
      1, 0
    };
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(0x7f000001);
    ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      std::string d(buf, static_cast<std::size_t>(n));
      while (!d.empty() && d.back() == '\n')
        d.pop_back();
      lines.push_back(d);
      if (d.find("\"_type\":\"end\"") != std::string::npos ||
          d.find("\"_type\":\"error\"") != std::string::npos)
        break;
    }
    ::close(s);
  });
  t.join();
  return lines;
}

}  // namespace orvane::edge::testing
