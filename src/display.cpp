#include "display.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QToolBar>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/highgui.hpp>
#include <utility>
#include <vector>

#include "display_probe.h"
#include "process_limits.h"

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

// Without XDG_RUNTIME_DIR (as root, under su or a service) the toolkit says so as it starts
// and goes on in a folder of its own, which serves the window as well: its line would only
// alarm. Any other of its lines is passed on.
QtMessageHandler toolkitHandler = nullptr;

void dropHandledNotices(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
  if (toolkitHandler != nullptr) {
    toolkitHandler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
}

void keepToolkitNoticesOff() {
  static const bool installed = [] {
    toolkitHandler = qInstallMessageHandler(dropHandledNotices);
    return true;
  }();
  (void)installed;
}

class OpenCvDisplay final : public Display {
 public:
  bool reachable(std::string& cause) override {
    const char* xDisplay = std::getenv("DISPLAY");
    XAnswer x = XAnswer::kRefuses;
    const bool found = displayReachable(
        std::getenv("QT_QPA_PLATFORM"), platformPluginInstalled,
        [&] {
          x = xServerAnswers(xDisplay, kXAnswerMs);
          return x == XAnswer::kAccepts;
        },
        [] {
          return socketAccepts(
              waylandSocketPath(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR")));
        });
    if (x == XAnswer::kSilent) {
      cause = std::string("The display '") + xDisplay + "' took the connection but did not " +
              "answer within " + std::to_string(kXAnswerMs / 1000) + " seconds";
      return false;
    }
    if (x == XAnswer::kUnasked) {
      cause = windowShortOf(freeDescriptors(), 0);
      return false;
    }
    if (!found) {
      // Asking the server takes files too (the connection, its authority): with too few of
      // them left, that is why it refused.
      if (x == XAnswer::kRefuses && xDisplay != nullptr && xDisplay[0] != '\0') {
        cause = windowShortOf(freeDescriptors(), kWindowThreads);
      }
      return false;
    }
    // Threads are for the run to weigh: its own are started first.
    cause = windowShortOf(freeDescriptors(), kWindowThreads);
    return cause.empty();
  }
  void openWindow(const char* name, int flags) override {
    keepToolkitNoticesOff();
    cv::namedWindow(name, flags);
    opened_ = name;
  }
  cv::Rect imageRoom() override {
    // The X server is the toolkit's screen unless another platform was forced for it.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && platform[0] != '\0' && std::strncmp(platform, "xcb", 3) != 0) {
      return {};
    }
    screen_ = screenArea(std::getenv("DISPLAY"));
    return cliptail::imageRoom(screen_);
  }
  void moveWindow(const char* name, cv::Point to) override { cv::moveWindow(name, to.x, to.y); }
  void showImage(const char* name, const cv::Mat& image) override {
    cv::imshow(name, image);
    if (!fitted_) fitToScreen(name);
  }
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
  // The toolkit's tool bar spells out every button's name, which makes the window some 1500
  // pixels wide whatever it shows: on a smaller screen the window is kept within it by doing
  // without the tool bar, whose every action has its key too. Once the first frame has set the
  // window's size; from the toolkit's thread, which is this one.
  void fitToScreen(const char* name) {
    fitted_ = true;
    if (screen_.area.empty()) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() != name && !window->windowTitle().startsWith(name)) continue;
      const QSize size = window->frameGeometry().size();
      if (size.width() <= screen_.area.width && size.height() <= screen_.area.height) continue;
      for (QToolBar* bar : window->findChildren<QToolBar*>()) bar->hide();
    }
  }

  std::string opened_;
  DestroyWatch destroyed_;
  ScreenArea screen_;
  bool fitted_ = false;
};

}  // namespace

std::unique_ptr<Display> makeDisplay() { return std::make_unique<OpenCvDisplay>(); }

}  // namespace cliptail
