// Helpers for the tests of the socket base and the TCP libraries: loopback
// peers written with plain system calls, counters of descriptors and
// threads, and the reader of a module's exported names. Tests only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorv_test {

// The socket bound to the IPv4 address (host order) with a port chosen by
// the system, which goes into port, and listening when backlog is not
// negative; -1 (the socket closed) when a step fails.
inline int BindFreePort(int fd, uint32_t host, int backlog, uint16_t& port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline int ListenLoopback(uint16_t& port, int backlog = 128) {
  return BindFreePort(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), INADDR_LOOPBACK, backlog,
                      port);
}

// A client connection to 127.0.0.1, from the given loopback address (any
// of 127.0.0.0/8, so that tests can play several peers) when one is given.
inline int ConnectLoopback(uint16_t port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port taken for the caller without listening: a socket bound to it on
// every address with SO_REUSEADDR. While the socket is open the system
// gives the port to no socket that asks for a free one (a bind to port 0,
// an outgoing connection), a socket that names it without SO_REUSEADDR
// cannot bind it, and a connection to it is refused; a listener that sets
// SO_REUSEADDR, as every server of this tree does (in this process or in a
// child), binds and listens on it. The socket, or -1.
inline int ReservePort(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return BindFreePort(fd, INADDR_ANY, -1, port);
}

// A port that nobody listens on, reserved (ReservePort) until this process
// ends: no other process takes it meanwhile, so a server started later on
// it (a program given the port in its settings) finds it free, and a
// connection to it is refused until then. 0 when none could be had.
inline uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  // The socket stays open on purpose; the system closes it at the end.
  return ReservePort(port) >= 0 ? port : 0;
}

// Calls listen(port) with a reserved port, and again with others while it
// fails (a process that names a port of its own may still take one); the
// listener then holds the port and the reservation goes. The port listened
// on, or 0.
template <typename ListenFn>
inline uint16_t ListenOnFreePort(ListenFn listen) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    int reservation = ReservePort(port);
    bool listening = reservation >= 0 && listen(port);
    if (reservation >= 0) {
      close(reservation);
    }
    if (listening) return port;
  }
  return 0;
}

// True when the process holds a TCP socket that listens on the port (on
// any address): a server started on a port from its settings is up, and
// the listener found there is its own, not another program's.
inline bool ProcessListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
      char local[64] = {};
      unsigned state = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state,
                      &inode) != 3) {
        continue;
      }
      const char* colon = std::strrchr(local, ':');
      if (state == 0x0A && colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port) {
        listeners.insert("socket:[" + std::to_string(inode) + "]");
      }
    }
  }
  if (listeners.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (!directory) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && listeners.count(target) != 0) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

// Both ends of one loopback TCP connection.
struct LoopbackPair {
  int client = -1;
  int server = -1;
  LoopbackPair() {
    uint16_t port = 0;
    int listener = ListenLoopback(port);
    if (listener < 0) {
      return;
    }
    client = ConnectLoopback(port);
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  // The caller takes the descriptor over; the pair no longer closes it.
  int TakeClient() { int fd = client; client = -1; return fd; }
  int TakeServer() { int fd = server; server = -1; return fd; }
  ~LoopbackPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

inline bool SendAll(int fd, const void* data, size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool SendText(int fd, const std::string& text) {
  return SendAll(fd, text.data(), text.size());
}

// Receives exactly count bytes, waiting at most waitMs for each step.
inline bool ReceiveAll(int fd, void* buffer, size_t count, int waitMs = 10000) {
  char* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0) return false;
    ssize_t got = recv(fd, bytes, count, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// True when the peer has closed (a read gives end of file) within waitMs.
inline bool PeerClosed(int fd, int waitMs = 10000) {
  char byte;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0) return false;
    ssize_t got = recv(fd, &byte, 1, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

inline void AppendUint32(std::string& out, uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), 4);
}

// A frame: size field, then the body as given.
inline std::string Frame(const std::string& body) {
  std::string out;
  AppendUint32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// The body of a well-formed frame.
inline std::string FrameBody(int32_t version, int32_t a, int32_t b, const std::string& data1,
                             const std::string& data2) {
  std::string out;
  AppendUint32(out, static_cast<uint32_t>(version));
  AppendUint32(out, static_cast<uint32_t>(a));
  AppendUint32(out, static_cast<uint32_t>(b));
  AppendUint32(out, static_cast<uint32_t>(data1.size()));
  out += data1;
  AppendUint32(out, static_cast<uint32_t>(data2.size()));
  out += data2;
  return out;
}

// Waits, in 1 ms steps, until the condition holds or waitMs passed.
inline bool WaitUntil(const std::function<bool()>& condition, int waitMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline int CountEntries(const char* folder) {
  DIR* directory = opendir(folder);
  if (!directory) return -1;
  int count = 0;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count;
}

// Open descriptors and running threads of this process.
inline int CountOpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int CountThreads() { return CountEntries("/proc/self/task"); }
// The count once the process has started a thread before (a sanitizer's
// run-time starts a helper thread of its own at the first one).
inline int CountThreadsAtRest() {
  std::thread([] {}).join();
  return CountThreads();
}

// The voluntary context switches of one thread of this process (each time
// it blocked and was woken), or of all its threads together: a thread that
// waits by waking every few milliseconds shows many, one that blocks until
// something happens shows few.
inline long VoluntarySwitches(const std::string& statusPath) {
  std::ifstream status(statusPath);
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}
inline long ThreadVoluntarySwitches(pid_t tid) {
  return VoluntarySwitches("/proc/self/task/" + std::to_string(tid) + "/status");
}
inline long ProcessVoluntarySwitches() {
  long total = 0;
  DIR* directory = opendir("/proc/self/task");
  if (!directory) return 0;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') {
      total += VoluntarySwitches(std::string("/proc/self/task/") + entry->d_name + "/status");
    }
  }
  closedir(directory);
  return total;
}

// A 32-bit flag on a page that cannot be written: a library that writes a
// caller's cancel flag crashes the test.
class ReadOnlyFlag {
public:
  explicit ReadOnlyFlag(int32_t value) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m_page = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<int32_t*>(m_page) = value;
    mprotect(m_page, page, PROT_READ);
    m_size = page;
  }
  ~ReadOnlyFlag() { munmap(m_page, m_size); }
  int32_t* Get() const { return static_cast<int32_t*>(m_page); }

private:
  void* m_page;
  size_t m_size;
};

// The names of the functions and objects that an ELF shared object defines
// in its dynamic symbol table.
inline std::set<std::string> DynamicExports(const std::string& path) {
  std::set<std::string> names;
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      const Elf64_Sym& symbol = symbols[s];
      int type = ELF64_ST_TYPE(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_OBJECT)) continue;
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

}  // namespace qorv_test
