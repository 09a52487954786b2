// Links from the desktop: a payload of several links reaches the main page in order once it is ready,
// and `gio open` of a link hands it, through the desktop entry the program registers, to the running
// instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/deep_link.h"
#include "platform/single_instance.h"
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
  platform::listen_deep_links([&](const std::vector<std::string>& l) { links.insert(links.end(), l.begin(), l.end()); });
  platform::SingleInstance::listen([](const platform::InstanceMessage& m) { platform::deliver_deep_link_args(m.args); });
  test::gui_app();

  const fs::path program = fs::path(std::getenv("QUVO_TEST_BIN_DIR")) / "quvo-ai";
  const platform::SchemeRegistration registration{kDesktopEntryId, "Quvo AI", "quvo-ai", program};
  ASSERT_TRUE(platform::register_schemes_with_desktop(registration));
  const fs::path entry = fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / kDesktopEntryId;
  const std::string text = test::file_text(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/morlu;x-scheme-handler/quvo;"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=" + program.string() + " %u"), std::string::npos) << text;
  ASSERT_TRUE(platform::register_schemes_with_desktop(registration)) << "a second start finds it in place";

  int status = -1;
  GError* error = nullptr;
  gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("open"), const_cast<gchar*>("morlu://devices"), nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                           &error))
      << (error ? error->message : "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(run_until([&] { return !links.empty(); }, 20s));
  EXPECT_EQ(links, (std::vector<std::string>{"morlu://devices"}));
}

}  // namespace
}  // namespace quvo
