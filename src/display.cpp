#include "display.h"

#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <opencv2/highgui.hpp>
#include <sstream>
#include <utility>
#include <vector>

namespace cliptail {
namespace {

// Qt does not notice when another client destroys its window: it still calls it visible and
// draws into nothing, frame after frame. A connection of our own hears of it instead.
class DestroyWatch {
 public:
  DestroyWatch() = default;
  DestroyWatch(const DestroyWatch&) = delete;
  DestroyWatch& operator=(const DestroyWatch&) = delete;
  ~DestroyWatch() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // Whether this process's window whose title begins with `name` was destroyed. The window
  // is looked for on the first calls, until found; after that a call reads only what the
  // server has already sent, and costs the pacing nothing.
  bool gone(const char* name) {
    if (gone_ || window_ == XCB_NONE) {
      if (!gone_ && searches_ < kSearches) {
        ++searches_;
        follow(name);
      }
      return gone_;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_DESTROY_NOTIFY) {
        gone_ = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_;
      } else if (type == 0) {  // an error: the window went before it was followed
        gone_ = reinterpret_cast<xcb_generic_error_t*>(event)->resource_id == window_;
      }
      std::free(event);
      if (gone_) break;
    }
    return gone_;
  }

 private:
  // The toolkit creates its window at once, but the server may see it a frame or two later.
  static constexpr int kSearches = 10;

  void follow(const char* name) {
    if (connection_ == nullptr) {
      connection_ = xcb_connect(std::getenv("DISPLAY"), nullptr);
      if (xcb_connection_has_error(connection_) != 0) {
        searches_ = kSearches;  // no X server: nothing to follow
        return;
      }
    }
    window_ = find(name);
    if (window_ == XCB_NONE) return;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }

  xcb_atom_t atom(const char* atomName) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName),
        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  // The toolkit's top-level windows are children of the root, or grandchildren under a
  // window manager that frames them; each says whose it is in _NET_WM_PID.
  xcb_window_t find(const char* name) {
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const size_t length = std::strlen(name);
    std::vector<xcb_window_t> level;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_)); roots.rem;
         xcb_screen_next(&roots)) {
      level.push_back(roots.data->root);
    }
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
      std::vector<xcb_query_tree_cookie_t> trees;
      for (xcb_window_t w : level) trees.push_back(xcb_query_tree(connection_, w));
      std::vector<xcb_window_t> children;
      for (xcb_query_tree_cookie_t cookie : trees) {
        if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, cookie, nullptr)) {
          const xcb_window_t* first = xcb_query_tree_children(tree);
          children.insert(children.end(), first, first + xcb_query_tree_children_length(tree));
          std::free(tree);
        }
      }
      // Asked all at once, so that a desktop of many windows costs a few round trips.
      std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
      for (xcb_window_t w : children) {
        asked.emplace_back(
            xcb_get_property(connection_, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(connection_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             static_cast<uint32_t>(length + 3) / 4));
      }
      xcb_window_t found = XCB_NONE;
      for (size_t i = 0; i < children.size(); ++i) {
        xcb_get_property_reply_t* owner =
            xcb_get_property_reply(connection_, asked[i].first, nullptr);
        xcb_get_property_reply_t* title =
            xcb_get_property_reply(connection_, asked[i].second, nullptr);
        const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                          *static_cast<const uint32_t*>(xcb_get_property_value(owner)) == pid;
        const bool named = title != nullptr &&
                           xcb_get_property_value_length(title) >= static_cast<int>(length) &&
                           std::memcmp(xcb_get_property_value(title), name, length) == 0;
        if (ours && named && found == XCB_NONE) found = children[i];
        std::free(owner);
        std::free(title);
      }
      if (found != XCB_NONE) return found;
      level = std::move(children);
    }
    return XCB_NONE;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  int searches_ = 0;
  bool gone_ = false;
};

class OpenCvDisplay final : public Display {
 public:
  bool reachable() override {
    return displayReachable(
        std::getenv("QT_QPA_PLATFORM"), platformPluginInstalled,
        [] { return xServerAccepts(std::getenv("DISPLAY")); },
        [] {
          return socketAccepts(
              waylandSocketPath(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR")));
        });
  }
  void openWindow(const char* name, int flags) override {
    cv::namedWindow(name, flags);
    opened_ = name;
  }
  void showImage(const char* name, const cv::Mat& image) override { cv::imshow(name, image); }
  void setTitle(const char* name, const std::string& title) override {
    cv::setWindowTitle(name, title);
  }
  // waitKey would keep the lowest 8 bits only, and so take ț (0x100021B) for Escape.
  int waitKey(int ms) override { return cv::waitKeyEx(ms); }
  // The toolkit tells of a window closed by the window manager's button; a window that
  // another client destroyed only the server tells of.
  bool windowShown(const char* name) override {
    return cv::getWindowProperty(name, cv::WND_PROP_VISIBLE) > 0 && !destroyed_.gone(name);
  }
  int64_t tickCount() override { return cv::getTickCount(); }
  double ticksPerSecond() override { return cv::getTickFrequency(); }
  void destroyWindow(const char* name) override {
    // OpenCV throws, and so aborts, on a window it never opened.
    if (opened_ != name) return;
    cv::destroyWindow(name);
    opened_.clear();
  }

 private:
  std::string opened_;
  DestroyWatch destroyed_;
};

}  // namespace

bool displayReachable(const char* qtPlatform,
                      const std::function<bool(const std::string&)>& hasPlugin,
                      const std::function<bool()>& xAccepts,
                      const std::function<bool()>& waylandAccepts) {
  const bool forced = qtPlatform != nullptr && qtPlatform[0] != '\0';
  std::istringstream entries(forced ? qtPlatform : "xcb");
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
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && path.find("libQt5Core.so", slash) != std::string::npos) {
          auto* found = static_cast<std::vector<std::string>*>(data);
          found->push_back(path.substr(0, slash) + "/qt5/plugins/platforms");
          found->push_back(path.substr(0, slash) + "/qt/plugins/platforms");
        }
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
      if (!entry.empty()) folders.push_back(entry + "/platforms");
    }
  }
  for (const std::string& folder : builtInPluginFolders()) folders.push_back(folder);
  bool anyFolder = false;
  for (const std::string& folder : folders) {
    if (!isFolder(folder)) continue;
    anyFolder = true;
    if (access((folder + "/" + platformPluginFile(platform)).c_str(), R_OK) == 0) return true;
  }
  return !anyFolder;
}

bool xServerAccepts(const char* displayName) {
  if (displayName == nullptr || displayName[0] == '\0') return false;
  xcb_connection_t* connection = xcb_connect(displayName, nullptr);
  const bool accepted = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return accepted;
}

std::string waylandSocketPath(const char* waylandDisplay, const char* runtimeDir) {
  const std::string name =
      waylandDisplay == nullptr || waylandDisplay[0] == '\0' ? "wayland-0" : waylandDisplay;
  if (name[0] == '/') return name;
  if (runtimeDir == nullptr || runtimeDir[0] == '\0') return "";
  return std::string(runtimeDir) + "/" + name;
}

bool socketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

std::unique_ptr<Display> makeDisplay() { return std::make_unique<OpenCvDisplay>(); }

}  // namespace cliptail
