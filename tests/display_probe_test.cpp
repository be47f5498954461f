/*
 * Checks how the program decides whether a window can be shown: which toolkit platform would
 * serve, whether an X or Wayland server answers, how much room the screen leaves, and whether
 * enough descriptors and threads remain. The pure decisions run through tables of cases, with
 * lambdas in place of the machine. The probes run against real endpoints: a Unix socket opened by
 * the test, a silent server, the display named in the environment and a private Xvfb. Tests that
 * need an X server do their serverless checks first and then skip.
 */
#include "display_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clips.h"
#include "display.h"
#include "servers.h"

namespace cliptail {
namespace {

using testing::TempDir;

TEST(DisplayReachable, AsksTheServersTheToolkitWouldUse) {
  struct Case {
    const char* platform;
    bool x;
    bool wayland;
    bool reachable;
    // Rows that leave this empty have the plugin of every named platform installed.
    const char* missingPlugin = "";
  } cases[] = {
      {nullptr, false, false, false},
      {nullptr, true, false, true},
      {nullptr, false, true, false},  // without being told, the toolkit takes xcb only
      {nullptr, true, false, false, "xcb"},
      {"", false, false, false},
      {"", false, true, false},
      {"xcb", false, true, false},  // forced to X: a compositor alone does not help
      {"xcb", true, false, true},
      {"xcb:nograb", true, false, true},
      {"wayland", true, false, false},
      {"wayland-egl", false, true, true},
      {"wayland;xcb", true, false, true},  // tried in turn
      {"wayland;xcb", false, false, false},
      {"offscreen", false, false, true},  // needs no server
      {"vnc:size=800x600", false, false, true},
      {"wayland", false, true, false, "wayland"},  // its plugin is not installed
      {"wayland;xcb", true, true, true, "wayland"},
      {"eglfs", true, false, false, "eglfs"},
  };
  // With "wayland;xcb", both servers up and the wayland plugin missing, the answer is still yes,
  // because xcb is next in the list. A lone "eglfs" without its plugin has nothing to fall back
  // on, so a running X server does not help it.
  for (const Case& c : cases) {
    const bool reachable = displayReachable(
        c.platform, [&](const std::string& platform) { return platform != c.missingPlugin; },
        [&] { return c.x; }, [&] { return c.wayland; });
    // An unset platform is printed differently from an empty one, since the table has rows for
    // both.
    EXPECT_EQ(reachable, c.reachable) << (c.platform ? c.platform : "(unset)") << " x=" << c.x
                                      << " wayland=" << c.wayland << " missing " << c.missingPlugin;
  }
}

TEST(PlatformPlugin, IsLookedForWhereTheToolkitLooks) {
  EXPECT_EQ(platformPluginFile("xcb"), "libqxcb.so");
  EXPECT_EQ(platformPluginFile("wayland"), "libqwayland-generic.so");
  EXPECT_EQ(platformPluginFile("wayland-egl"), "libqwayland-egl.so");
  // This machine's toolkit, found beside its core library, which the program has loaded by the
  // time it asks.
  const auto display = makeDisplay();
  EXPECT_TRUE(platformPluginInstalled("xcb"));
  EXPECT_TRUE(platformPluginInstalled("offscreen"));
  EXPECT_FALSE(platformPluginInstalled("nosuchplatform"));
  // A folder named in the environment counts too.
  TempDir dir;
  mkdir(dir.path("platforms").c_str(), 0700);
  // An empty file is enough: the check looks for the plugin's file name and does not load it.
  testing::writeBytes(dir.path("platforms/libqmine.so"), "");
  setenv("QT_PLUGIN_PATH", dir.root().c_str(), 1);
  EXPECT_TRUE(platformPluginInstalled("mine"));
  // The second answer shows that the environment is read at each call and not remembered.
  // Unsetting it also keeps the folder from the tests that follow in this process.
  unsetenv("QT_PLUGIN_PATH");
  EXPECT_FALSE(platformPluginInstalled("mine"));
}

TEST(WaylandSocketPath, FollowsTheClientLibrarysRules) {
  struct Case {
    const char* display;
    const char* runtime;
    std::string path;
  } cases[] = {
      {nullptr, "/run/user/1", "/run/user/1/wayland-0"},
      {"", "/run/user/1", "/run/user/1/wayland-0"},
      {"wayland-1", "/run/user/1", "/run/user/1/wayland-1"},
      {"/tmp/wl", nullptr, "/tmp/wl"},
      {"wayland-1", nullptr, ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    // An absolute display name is taken as it is, without the runtime folder. A relative one with
    // no folder to stand in gives an empty path, which socketAccepts turns down. An empty variable
    // counts as unset in both places.
    EXPECT_EQ(waylandSocketPath(c.display, c.runtime), c.path)
        << (c.display ? c.display : "(unset)") << " in " << (c.runtime ? c.runtime : "(unset)");
  }
}

TEST(SocketAccepts, OnlyWhereSomethingListens) {
  TempDir dir;
  const std::string path = dir.path("wayland-0");
  EXPECT_FALSE(socketAccepts(path));
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding has already created the socket's file, so a check that the file exists would wrongly
  // pass here. A connection is refused until listen is called.
  EXPECT_FALSE(socketAccepts(path)) << "bound but not listening";
  ASSERT_EQ(listen(server, 1), 0);
  // The test never calls accept: the kernel completes the connection in the listen queue, so a
  // successful connect is all the probe can rely on.
  EXPECT_TRUE(socketAccepts(path));
  close(server);
  EXPECT_FALSE(socketAccepts(dir.path("none")));
  EXPECT_FALSE(socketAccepts(""));
  // At 201 characters this is longer than the path field of a Unix socket address, so it has to be
  // turned down and not cut short.
  EXPECT_FALSE(socketAccepts("/" + std::string(200, 'x')));
}

TEST(XServerAccepts, TellsAWorkingServerFromNone) {
  EXPECT_FALSE(xServerAccepts(nullptr));
  EXPECT_FALSE(xServerAccepts(""));
  EXPECT_FALSE(xServerAccepts(":4071"));  // no server there
  EXPECT_FALSE(xServerAccepts("not a display"));
  const char* display = std::getenv("DISPLAY");
  // The skip leaves the test here, but the checks above have run and their failures still count.
  if (display == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  EXPECT_TRUE(xServerAccepts(display));
}

TEST(XServerAnswers, TellsASilentServerFromARefusingOneAndAWorkingOne) {
  testing::SilentXServer silent;
  ASSERT_TRUE(silent.listening());
  // This server accepts the connection attempt but never replies, so the call has to run out its
  // limit; a small one keeps the test quick. The working server below gets a far larger one, so
  // that a busy machine is not mistaken for a silent server.
  EXPECT_EQ(xServerAnswers(silent.display().c_str(), 200), XAnswer::kSilent);
  EXPECT_EQ(xServerAnswers(nullptr, 200), XAnswer::kRefuses);
  EXPECT_EQ(xServerAnswers(":4071", 2000), XAnswer::kRefuses);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  EXPECT_EQ(xServerAnswers(display, 10000), XAnswer::kAccepts);
}

TEST(ImageRoom, TakesTheWindowsBarsAndAManagersFrameOff) {
  const cv::Size bars = kWindowBars;
  // The frame is taken off only where a window manager is present to draw one; the bars come off
  // in both cases. The room keeps the top-left corner of the area, so a panel's offset such as 27
  // or 64 carries over.
  const cv::Size framed = kWindowBars + kWindowFrame;
  struct Case {
    ScreenArea screen;
    cv::Rect room;
  } cases[] = {
      {{{0, 0, 1920, 1080}, false}, {{0, 0}, cv::Size(1920, 1080) - bars}},
      {{{0, 27, 1920, 1053}, true}, {{0, 27}, cv::Size(1920, 1053) - framed}},
      {{{64, 0, 1856, 1080}, true}, {{64, 0}, cv::Size(1856, 1080) - framed}},
      {{{}, false}, {}},
      {{{0, 0, 10, 10}, true}, {}},  // no room at all
  };
  // A 10x10 area is smaller than what is taken off, and the answer must be an empty rectangle, not
  // one with a negative size.
  for (const Case& c : cases) EXPECT_EQ(imageRoom(c.screen), c.room) << c.screen.area;
}

// Sets a property of 32-bit values on the root window of `display`.
void setRootProperty(const std::string& display, const char* name, xcb_atom_t type,
                     const std::vector<uint32_t>& values) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // A failed ASSERT in this helper returns from the helper alone; the test that called it goes on.
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // The zero asks the server to create the name if it is new, as it may be on a server where no
  // window manager has run.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_void_cookie_t set =
      xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, type, 32,
                                  static_cast<uint32_t>(values.size()), values.data());
  std::free(atom);
  // Waiting for the check makes sure the server has handled the change before this connection
  // closes. screenArea reads the property over a connection of its own.
  xcb_generic_error_t* error = xcb_request_check(connection, set);
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(connection);
}

TEST(ScreenArea, IsTheScreenOrTheWorkAreaAWindowManagerLeaves) {
  EXPECT_TRUE(screenArea(nullptr).area.empty());
  EXPECT_TRUE(screenArea(":4071").area.empty());  // no server there
  if (!testing::haveXvfb()) GTEST_SKIP() << "needs Xvfb (apt-get install xvfb)";
  testing::PrivateXServer server(1600, 900);
  ASSERT_TRUE(server.running());
  const ScreenArea bare = screenArea(server.display().c_str());
  EXPECT_EQ(bare.area, cv::Rect(0, 0, 1600, 900));
  EXPECT_FALSE(bare.managed);
  // What a window manager sets: a panel on the left, the second of two desktops current.
  setRootProperty(server.display(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {1});
  // Each desktop has four numbers: x, y, width and height. Current desktop 1, counted from 0,
  // picks the second group, 48, 0, 1552, 900, which ends exactly at the screen's edge: 48 + 1552 =
  // 1600.
  setRootProperty(server.display(), "_NET_WORKAREA", XCB_ATOM_CARDINAL,
                  {0, 0, 1600, 900, 48, 0, 1552, 900});
  setRootProperty(server.display(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {1});
  const ScreenArea managed = screenArea(server.display().c_str());
  EXPECT_EQ(managed.area, cv::Rect(48, 0, 1552, 900));
  EXPECT_TRUE(managed.managed);
  // One that reaches past the screen is not believed.
  setRootProperty(server.display(), "_NET_WORKAREA", XCB_ATOM_CARDINAL,
                  {0, 0, 1600, 900, 0, 0, 3200, 900});
  // A width of 3200 passes the screen's 1600, so the whole screen is used instead.
  EXPECT_EQ(screenArea(server.display().c_str()).area, cv::Rect(0, 0, 1600, 900));
}

TEST(WindowShortOf, SaysWhatAWindowLacks) {
  struct Case {
    int descriptors, threads;
    std::string cause;
  } cases[] = {
      {1000, 100, ""},
      {kWindowDescriptors, kWindowThreads, ""},
      {kWindowDescriptors - 1, 100,
       "Only " + std::to_string(kWindowDescriptors - 1) + " more files can be opened, and a " +
           "window takes " + std::to_string(kWindowDescriptors)},
      {0, 0,
       "Only 0 more files can be opened, and a window takes " + std::to_string(kWindowDescriptors)},
      // Fewer than none are left once the run's own threads are counted out.
      {1000, -2,
       "Only 0 more threads can be started, and a window takes " + std::to_string(kWindowThreads)},
      {1000, kWindowThreads - 1,
       "Only " + std::to_string(kWindowThreads - 1) + " more threads can be started, and a " +
           "window takes " + std::to_string(kWindowThreads)},
  };
  // Having exactly the needed number is enough, and one fewer is not. When both are short, as in
  // the row with two zeros, only the descriptors are named. A negative count is reported as 0.
  for (const Case& c : cases) {
    EXPECT_EQ(windowShortOf(c.descriptors, c.threads), c.cause)
        << c.descriptors << " " << c.threads;
  }
}

}  // namespace
}  // namespace cliptail
