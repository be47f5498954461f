/*
 * Judges, before the window toolkit starts, whether it would find a display and enough descriptors
 * and threads, and then where an image fits on the screen. displayReachable walks the platform
 * list and asks the probes handed to it; display.cpp hands it platformPluginInstalled,
 * xServerAnswers, and socketAccepts on the path from waylandSocketPath. Each X question opens a
 * connection of its own, and no result is kept between calls. screenArea connects with no time
 * limit, so it belongs after xServerAnswers has returned kAccepts; its result feeds imageRoom.
 */
#include "display_probe.h"

#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace cliptail {

bool displayReachable(const char* qtPlatform,
                      const std::function<bool(const std::string&)>& hasPlugin,
                      const std::function<bool()>& xAccepts,
                      const std::function<bool()>& waylandAccepts) {
  const bool forced = qtPlatform != nullptr && qtPlatform[0] != '\0';
  std::istringstream entries(forced ? qtPlatform : "xcb");
  // Entries are tried in order, and a missing plugin or a refusal only moves on to the next:
  // "wayland;xcb:a=1" tries wayland, then xcb. The result is false once the list runs out.
  for (std::string entry; std::getline(entries, entry, ';');) {
    const std::string platform = entry.substr(0, entry.find(':'));  // "xcb:option=1"
    if (platform.empty() || !hasPlugin(platform)) continue;
    if (platform == "xcb") {
      if (xAccepts()) return true;
    } else if (platform.rfind("wayland", 0) == 0) {  // wayland, wayland-egl, ...
      if (waylandAccepts()) return true;
    } else {
      return true;  // offscreen, vnc, eglfs, ...: the user chose it and it needs no server
    }
  }
  return false;
}

std::string platformPluginFile(const std::string& platform) {
  if (platform == "wayland") return "libqwayland-generic.so";
  return "libq" + platform + ".so";
}

namespace {

// Where the toolkit's own plugins are: beside its core library, as distributions lay it out.
std::vector<std::string> builtInPluginFolders() {
  std::vector<std::string> folders;
  // Walks the objects loaded into this process. The callback is a plain function pointer, so it
  // captures nothing and reaches the vector through `data`.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        const size_t slash = path.rfind('/');
        // Searching from the last slash matches the file name, not a folder, and accepts a version
        // suffix: "/usr/lib/libQt5Core.so.5" yields "/usr/lib/qt5/plugins/platforms" and
        // "/usr/lib/qt/plugins/platforms".
        if (slash != std::string::npos && path.find("libQt5Core.so", slash) != std::string::npos) {
          auto* found = static_cast<std::vector<std::string>*>(data);
          found->push_back(path.substr(0, slash) + "/qt5/plugins/platforms");
          found->push_back(path.substr(0, slash) + "/qt/plugins/platforms");
        }
        // Any other value would end the walk early.
        return 0;
      },
      &folders);
  return folders;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool platformPluginInstalled(const std::string& platform) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH")) folders.push_back(path);
  if (const char* paths = std::getenv("QT_PLUGIN_PATH")) {
    std::istringstream entries(paths);
    for (std::string entry; std::getline(entries, entry, ':');) {
      // This variable lists plugin roots, so the subfolder is added; the one above names the
      // platforms folder itself.
      if (!entry.empty()) folders.push_back(entry + "/platforms");
    }
  }
  for (const std::string& folder : builtInPluginFolders()) folders.push_back(folder);
  bool anyFolder = false;
  for (const std::string& folder : folders) {
    // A folder that does not exist must not set anyFolder, or a wrong path alone would turn
    // "cannot tell" into "not installed".
    if (!isFolder(folder)) continue;
    anyFolder = true;
    if (access((folder + "/" + platformPluginFile(platform)).c_str(), R_OK) == 0) return true;
  }
  return !anyFolder;
}

bool xServerAccepts(const char* displayName) {
  if (displayName == nullptr || displayName[0] == '\0') return false;
  // xcb_connect returns a connection object even on failure, with the error recorded in it, so it
  // is tested through that error and disconnected in both cases.
  xcb_connection_t* connection = xcb_connect(displayName, nullptr);
  const bool accepted = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return accepted;
}

XAnswer xServerAnswers(const char* displayName, int withinMs) {
  if (displayName == nullptr || displayName[0] == '\0') return XAnswer::kRefuses;
  // The promise moves into the thread and the name is copied there, since the thread may outlive
  // this call. A future taken from a promise does not block when destroyed, so returning on a
  // timeout does not wait for the thread; one from std::async could.
  std::promise<bool> accepted;
  std::future<bool> answer = accepted.get_future();
  try {
    // Detached: a silent server holds it for ever, and it holds nothing of the run.
    std::thread([name = std::string(displayName), accepted = std::move(accepted)]() mutable {
      accepted.set_value(xServerAccepts(name.c_str()));
    }).detach();
  } catch (const std::system_error&) {
    return XAnswer::kUnasked;
  }
  if (answer.wait_for(std::chrono::milliseconds(withinMs)) != std::future_status::ready) {
    return XAnswer::kSilent;
  }
  return answer.get() ? XAnswer::kAccepts : XAnswer::kRefuses;
}

std::string windowShortOf(int freeDescriptors, int threads) {
  // Descriptors are judged first, so when both are short only they are named. Exactly 24 is
  // enough; 23 gives "Only 23 more files can be opened, and a window takes 24". A caller that
  // wants descriptors alone judged passes kWindowThreads.
  if (freeDescriptors < kWindowDescriptors) {
    return "Only " + std::to_string(freeDescriptors) + " more files can be opened, and a window " +
           "takes " + std::to_string(kWindowDescriptors);
  }
  if (threads < kWindowThreads) {
    return "Only " + std::to_string(std::max(threads, 0)) +
           " more threads can be started, and a window " + "takes " +
           std::to_string(kWindowThreads);
  }
  return "";
}

namespace {

// The CARDINAL or WINDOW values of a property of `window`; none when it is not set.
std::vector<uint32_t> property(xcb_connection_t* connection, xcb_window_t window, const char* name,
                               xcb_atom_t type) {
  std::vector<uint32_t> values;
  // The 1 asks for the atom only if it exists already, so a lookup does not create the name on the
  // server.
  const xcb_intern_atom_cookie_t atomAsked =
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atomAsked, nullptr);
  if (atom == nullptr) return values;
  const xcb_atom_t id = atom->atom;
  std::free(atom);
  if (id == XCB_ATOM_NONE) return values;  // never set by anyone on this server
  // The length counts 32-bit units, so at most 1024 values are read.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, id, type, 0, 1024), nullptr);
  if (reply == nullptr) return values;
  // A property that is not set comes back with format 0, and one of another type with no value
  // bytes; both leave the list empty. The length below is in bytes, hence the division by 4.
  if (reply->format == 32) {
    const auto* first = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    values.assign(first, first + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return values;
}

}  // namespace

ScreenArea screenArea(const char* displayName) {
  ScreenArea screen;
  if (displayName == nullptr || displayName[0] == '\0') return screen;
  int number = 0;
  xcb_connection_t* connection = xcb_connect(displayName, &number);
  if (xcb_connection_has_error(connection) == 0) {
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // `number` is the screen that the display name asks for, 1 for ":0.1". If the server has fewer
    // screens, the iterator runs out and the area stays empty.
    for (int i = 0; i < number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem > 0) {
      const xcb_window_t root = roots.data->root;
      screen.area = {0, 0, roots.data->width_in_pixels, roots.data->height_in_pixels};
      screen.managed =
          !property(connection, root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
      // Four values a desktop: x, y, width, height.
      const std::vector<uint32_t> areas =
          property(connection, root, "_NET_WORKAREA", XCB_ATOM_CARDINAL);
      const std::vector<uint32_t> current =
          property(connection, root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
      const size_t desktop = current.empty() ? 0 : current[0];
      // Desktop 1 needs at least 8 values and uses those at 4 to 7. With a shorter list the whole
      // screen stands.
      if (areas.size() >= 4 * (desktop + 1)) {
        const cv::Rect work(
            static_cast<int>(areas[4 * desktop]), static_cast<int>(areas[4 * desktop + 1]),
            static_cast<int>(areas[4 * desktop + 2]), static_cast<int>(areas[4 * desktop + 3]));
        // A work area that is not within the screen is not to be trusted.
        if ((work & screen.area) == work && !work.empty()) screen.area = work;
      }
    }
  }
  xcb_disconnect(connection);
  return screen;
}

cv::Rect imageRoom(const ScreenArea& screen) {
  // A managed area of 1920x1053 at (0, 27) loses 16 in width and 64 + 48 = 112 in height, giving
  // 1904x941 at (0, 27). The corner is the window's, while the size is the image's.
  cv::Size taken = kWindowBars;
  if (screen.managed) taken += kWindowFrame;
  const cv::Size room(screen.area.width - taken.width, screen.area.height - taken.height);
  if (screen.area.empty() || room.width < 1 || room.height < 1) return {};
  return {screen.area.tl(), room};
}

std::string waylandSocketPath(const char* waylandDisplay, const char* runtimeDir) {
  const std::string name =
      waylandDisplay == nullptr || waylandDisplay[0] == '\0' ? "wayland-0" : waylandDisplay;
  // An absolute name is the socket's path already and needs no runtime folder.
  if (name[0] == '/') return name;
  if (runtimeDir == nullptr || runtimeDir[0] == '\0') return "";
  return std::string(runtimeDir) + "/" + name;
}

bool socketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes. The empty
  // path from waylandSocketPath ends here as a refusal.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

}  // namespace cliptail
