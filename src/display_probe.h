#pragma once

// Whether a display is there at all, and the room its screen leaves a window.

#include <functional>
#include <opencv2/core.hpp>
#include <string>

namespace cliptail {

// Whether the window toolkit will find a display. `qtPlatform` is the platform the user
// forced for it, if any: a list such as "wayland;xcb", each entry tried in turn; without one
// the toolkit takes xcb, whatever else the session has. A platform counts only when its
// plugin is installed; one that needs no server is then taken as working, and otherwise the
// probes say whether an X server or a Wayland compositor accepts a connection.
bool displayReachable(const char* qtPlatform,
                      const std::function<bool(const std::string&)>& hasPlugin,
                      const std::function<bool()>& xAccepts,
                      const std::function<bool()>& waylandAccepts);

// The file name of the toolkit's plugin for `platform`: xcb in libqxcb.so, wayland in
// libqwayland-generic.so, wayland-egl in libqwayland-egl.so.
std::string platformPluginFile(const std::string& platform);

// Whether the plugin file is in one of the folders the toolkit looks in; true when none of
// them can be found, as the toolkit will then tell for itself.
bool platformPluginInstalled(const std::string& platform);

// Whether the X server that `displayName` names accepts a connection, as the toolkit would
// make it (authority included). Never aborts; may wait for ever on a server that takes the
// connection and never answers.
bool xServerAccepts(const char* displayName);

// The same, asked from a thread of its own and waited for `withinMs` at most: a server that
// took the connection and never answers (a dead forwarded display) is silent, and is left to
// its thread. Unasked when no thread could be started.
enum class XAnswer { kAccepts, kRefuses, kSilent, kUnasked };
XAnswer xServerAnswers(const char* displayName, int withinMs);
constexpr int kXAnswerMs = 2000;

// What a window takes beyond a run without one, as the toolkit starts: descriptors for its
// connection, wake-up pipes, fonts and configuration; threads for the display's reader, the
// toolkit's events and D-Bus, with a few to spare, and the sound server's client, which plays
// the window's sound. Short of either it aborts or hangs, and leaves the output unfinished.
constexpr int kWindowDescriptors = 24;
constexpr int kWindowThreads = 8;

// Why a window cannot be had with `freeDescriptors` descriptors left and `threads` threads
// that can still be started, or "" when it can.
std::string windowShortOf(int freeDescriptors, int threads);

// What a window may take of a screen: the work area that a window manager's panels leave
// (its _NET_WORKAREA for the current desktop), else the whole screen; and whether a window
// manager runs, which then frames the window.
struct ScreenArea {
  cv::Rect area;
  bool managed = false;
};

// Of the default screen of the X server `displayName`; an empty area when it cannot be asked.
// Asked once a window is to open, of a server that has answered already.
ScreenArea screenArea(const char* displayName);

// What the toolkit's window adds around the image it shows with flag 1: its tool bar and
// status bar above and below (48 pixels in all with Debian's Qt 5 and its default font; more
// for a larger one); and what a window manager's frame is taken to add, its title and borders.
inline const cv::Size kWindowBars{0, 64};
inline const cv::Size kWindowFrame{16, 48};

// Where an image can lie whole on `screen` in the toolkit's window, and where the window's
// top-left corner is to go for it; empty when the screen's size is not known.
cv::Rect imageRoom(const ScreenArea& screen);

// The Wayland socket a client would connect to, or "" when there is none to try.
std::string waylandSocketPath(const char* waylandDisplay, const char* runtimeDir);

// Whether a Unix socket at `path` accepts a connection.
bool socketAccepts(const std::string& path);

}  // namespace cliptail
