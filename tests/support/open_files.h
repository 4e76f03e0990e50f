// support/open_files: the descriptors this process holds, as /proc shows
// them, and whether a program it starts would inherit each one.
//
//   for (const auto& f : open_files()) if (f.target == log_path) EXPECT_TRUE(f.close_on_exec);
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvex::testing {

struct OpenFile {
  int fd = -1;
  // The /proc/self/fd link: a path, or "socket:[<inode>]" for a socket.
  std::string target;
  // O_CLOEXEC is set: a started program does not get it.
  bool close_on_exec = false;
};

inline std::vector<OpenFile> open_files() {
  std::vector<OpenFile> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (link_ec) continue;  // the iterator's own descriptor, closed by now
    OpenFile file{.fd = std::stoi(name), .target = target.string()};
    std::ifstream info("/proc/self/fdinfo/" + name);
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) file.close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
    out.push_back(std::move(file));
  }
  return out;
}

// "socket:[<inode>]" of every Unix socket bound at `path`: the listening one
// and the server ends of the connections it accepted.
inline std::vector<std::string> unix_sockets_at(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    if (bound == path.string()) out.push_back("socket:[" + inode + "]");
  }
  return out;
}

}  // namespace tolvex::testing
