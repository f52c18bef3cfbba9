#pragma once
// A real container engine of the test's own: Podman with its storage, its runtime state and its
// Engine API service in a temporary folder, stopped by pid. The image is built here from a static
// busybox (no registry is reachable); every container runs with --network none under a name of
// the test's own and is removed at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::test {

class Podman {
 public:
  // Empty when the engine can run here, else why not (the test skips with it).
  static std::string unavailable() {
    if (::geteuid() != 0) return "podman tests run as root (rootless needs a user session)";
    for (const char* tool : {"/usr/bin/podman", "/usr/sbin/runc", "/bin/busybox"})
      if (::access(tool, X_OK) != 0 && !(std::string(tool) == "/usr/sbin/runc" && ::access("/usr/bin/runc", X_OK) == 0))
        return std::string(tool) + " is missing (scripts/bootstrap installs podman, runc and busybox-static)";
    if (!std::filesystem::exists("/sys/fs/cgroup")) return "no cgroups";
    return {};
  }

  explicit Podman(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // Every folder of its own, the temporary one too: the default (/run/libpod) is shared by every
    // engine of the machine, another test's among them.
    base_ = "podman --root '" + (dir_ / "storage").string() + "' --runroot '" + (dir_ / "run").string() + "' --tmpdir '" +
            (dir_ / "tmp").string() + "' --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file";
  }
  ~Podman() {
    // One command for all: each removal waits on its own otherwise.
    std::string all;
    for (const auto& name : names_) all += " " + name;
    if (!all.empty()) (void)sh(base_ + " rm -f -t 0" + all + " >/dev/null 2>&1");
    if (service_ > 0) {
      ::kill(service_, SIGTERM);  // our own child
      ::waitpid(service_, nullptr, 0);
    }
  }

  std::string socket() const { return (dir_ / "podman.sock").string(); }

  // Imports the busybox image and starts the API service; false (with why()) when either fails.
  bool start() {
    const auto root = dir_ / "image";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file("/bin/busybox", root / "bin/busybox", std::filesystem::copy_options::overwrite_existing);
    for (const char* applet : {"sh", "yes", "sleep"}) std::filesystem::create_symlink("busybox", root / "bin" / applet);
    if (sh("tar -C '" + root.string() + "' -c . | " + base_ + " import - " + image() + " >'" + (dir_ / "import.log").string() +
           "' 2>&1") != 0)
      return fail("podman import failed: " + log("import.log"));
    const std::string cmd = base_ + " system service --time=0 unix://" + socket() + " >'" + (dir_ / "service.log").string() + "' 2>&1";
    std::vector<std::string> args{"/bin/sh", "-c", "exec " + cmd};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&service_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return fail("podman service did not start");
    for (int i = 0; i < 200; ++i) {
      struct stat st {};
      if (::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return started_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fail("podman service made no socket: " + log("service.log"));
  }

  static std::string image() { return "localhost/kv-test:1"; }

  // Runs a detached container of this name with a shell command; the container's full id.
  std::string run(const std::string& name, const std::string& command) {
    if (!started_) return {};
    names_.push_back(name);
    // This machine's hard limits are what a container may not raise without CAP_SYS_RESOURCE.
    const auto out = dir_ / ("run-" + name + ".log");
    if (sh(base_ + " run -d --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 --name " + name + " " + image() +
           " /bin/sh -c '" + command + "' >'" + out.string() + "' 2>&1") != 0)
      return {};
    std::string id = log(out.filename().string());
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id.size() == 64 ? id : std::string();
  }
  bool stop(const std::string& name) { return sh(base_ + " stop -t 0 " + name + " >/dev/null 2>&1") == 0; }
  std::string state(const std::string& name) const {
    const auto out = dir_ / "state.txt";
    (void)sh(base_ + " inspect --format '{{.State.Status}}' " + name + " >'" + out.string() + "' 2>/dev/null");
    std::string s = log("state.txt");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  const std::string& why() const { return why_; }

 private:
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  std::string log(const std::string& file) const {
    std::ifstream in(dir_ / file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  std::filesystem::path dir_;
  std::string base_, why_;
  std::vector<std::string> names_;
  pid_t service_ = -1;
  bool started_ = false;
};

}  // namespace kv::test
