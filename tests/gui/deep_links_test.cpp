// Links from the desktop: a payload of several links reaches the main page in order once it is ready,
// and `gio open` of a link hands it, through the desktop entry the program registers, to the running
// instance, even where an earlier version's hidden entry used to take the links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/app/single_instance.h"
#include "platform/desktop/deep_link.h"
#include "shell/deep_link_handler.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::run_until;

TEST(DeepLinks, APayloadOfLinksReachesTheMainPageInOrderOnceItIsReady) {
  platform::App& app = test::shell_app();
  on_open_url(app, Json::parse(R"(["MORLU://devices", "https://elsewhere.example/", "quvo:chat?id=7"])"));
  on_open_url(app, Json::parse(R"({"url": "morlu://not-a-list"})"));
  on_open_url(app, Json::parse(R"(["morlu://mixed", 5])"));
  platform::WebWindow& main = test::main_window();
  test::record(main, {"deep-link"});
  test::pump(300ms);
  EXPECT_EQ(test::recorded(main), Json::array()) << "held until the page is ready";
  EXPECT_EQ(test::call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  ASSERT_TRUE(run_until([&] { return test::recorded(main).size() >= 2; }));
  test::pump(200ms);
  EXPECT_EQ(test::recorded_named(main, "deep-link"), Json::parse(R"(["morlu://devices", "quvo:chat?id=7"])"));
}

TEST(DeepLinks, GioOpenHandsTheLinkToTheRunningInstance) {
  platform::configure_deep_links({"morlu", "quvo"}, {});
  ASSERT_TRUE(platform::SingleInstance::acquire("dev.morlu.desktop", {"test"}));
  std::vector<std::string> links;
  platform::listen_deep_links(
      [&](const std::vector<std::string>& l) { links.insert(links.end(), l.begin(), l.end()); });
  platform::SingleInstance::listen(
      [](const platform::InstanceMessage& m) { platform::deliver_deep_link_args(m.args); });
  test::gui_app();

  const fs::path program = fs::path(std::getenv("QUVO_TEST_BIN_DIR")) / "quvo-ai";
  // The hidden entry an earlier version wrote under the package's own name, which hid the installed
  // program from the application list, and its place as the handler of the schemes.
  const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  const fs::path old_entry = apps / kDesktopEntryId;
  fs::create_directories(apps);
  auto put = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  put(old_entry,
      "[Desktop Entry]\nType=Application\nName=Quvo AI\nExec=/gone/quvo-ai %u\n"
      "MimeType=x-scheme-handler/morlu;x-scheme-handler/quvo;\nNoDisplay=true\n");
  put(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
      "[Default Applications]\nx-scheme-handler/morlu=quvo-ai.desktop\n"
      "x-scheme-handler/quvo=quvo-ai.desktop\n");

  const platform::SchemeRegistration registration{kDesktopEntryId, kLinkHandlerEntryId, "Quvo AI", "quvo-ai", program};
  ASSERT_TRUE(platform::register_schemes_with_desktop(registration));
  EXPECT_FALSE(fs::exists(old_entry)) << "the package's entry is no longer hidden";
  const fs::path entry = apps / kLinkHandlerEntryId;
  const std::string text = test::file_text(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/morlu;x-scheme-handler/quvo;"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=" + program.string() + " %u"), std::string::npos) << text;
  ASSERT_TRUE(platform::register_schemes_with_desktop(registration)) << "a second start finds it in place";

  int status = -1;
  GError* error = nullptr;
  gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("open"), const_cast<gchar*>("morlu://devices"),
                   nullptr};
  ASSERT_TRUE(
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, &error))
      << (error ? error->message : "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(run_until([&] { return !links.empty(); }, 20s));
  EXPECT_EQ(links, (std::vector<std::string>{"morlu://devices"}));
}

}  // namespace
}  // namespace quvo
