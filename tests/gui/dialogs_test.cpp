// Native dialogs under Xvfb, answered by the test as a user would, some time after they appear. The
// file commands wait on a plain thread meanwhile, and the main loop must keep running.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/state.h"
#include "files/files.h"
#include "platform/base/runtime.h"
#include "platform/desktop/dialogs.h"
#include "support/gui_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quvo;
using namespace quvo::test;

namespace {

using quvo::test::file_text;

// Returns the named folder under QUVO_TEST_ROOT, or under /tmp when that is unset, creating it and
// its parents; a folder left by an earlier run is reused with its contents.
fs::path scratch(const std::string& name) {
  const char* root = std::getenv("QUVO_TEST_ROOT");
  fs::path dir = fs::path(root ? root : "/tmp") / name;
  fs::create_directories(dir);
  return dir;
}

// Watches the next dialogs and answers each with `answer` after `delay`, from the main loop; an
// answer that returns false is tried again after another `delay` (a folder still loading). While a
// dialog is open it counts the loop's 10 ms ticks and the functions other threads post to the loop.
class DialogAnswerer {
 public:
  // The hook it installs is process-wide, so one answerer at a time; the 10 ms ticker starts at
  // once but counts only while a dialog is marked open.
  DialogAnswerer(std::function<bool(GtkWidget*)> answer, std::chrono::milliseconds delay = 400ms)
      : answer_(std::move(answer)), delay_(delay) {
    // For each dialog shown, the dialog is recorded, marked open and held with a reference, its
    // answer is scheduled after `delay_`, and a detached thread posts one function to the main
    // loop that counts only if the dialog is still open when it runs.
    platform::set_dialog_shown_hook([this](GtkWidget* dialog) {
      shown.push_back(dialog);
      open_ = true;
      posted_->open = true;
      if (inspect) inspect(dialog);
      // Keeps the dialog alive until `answer_now` gets an answer that returns true and drops this
      // reference.
      g_object_ref(dialog);
      pending_ = dialog;
      g_timeout_add(static_cast<guint>(delay_.count()), &DialogAnswerer::answer_now, this);
      // The thread copies the shared `Posted`, so the count it bumps stays valid even if this
      // answerer is destroyed first.
      std::thread([posted = posted_] {
        platform::post_to_main([posted] {
          if (posted->open) ++posted->count;
        });
      }).detach();
    });
    ticker_ = g_timeout_add(10, &DialogAnswerer::tick, this);
  }
  // Clearing the hook first means no dialog shown later can reach this object through its captured
  // `this`.
  ~DialogAnswerer() {
    platform::set_dialog_shown_hook({});
    g_source_remove(ticker_);
  }

  std::vector<GtkWidget*> shown;  // not owned: look only while the hook runs
  int ticks_while_open = 0;
  // Each shown dialog posts exactly one function, so a single dialog gives at most 1 here.
  int posted_while_open() const { return posted_->count; }
  std::function<void(GtkWidget*)> inspect;  // called when a dialog appears

 private:
  // Both open flags drop while `answer_` runs and come back only when it returns false; returning
  // G_SOURCE_CONTINUE then runs this again after another `delay_`, as with a folder still loading.
  static gboolean answer_now(gpointer data) {
    auto* self = static_cast<DialogAnswerer*>(data);
    GtkWidget* dialog = self->pending_;
    self->open_ = false;
    self->posted_->open = false;
    if (!self->answer_(dialog)) {
      self->open_ = true;
      self->posted_->open = true;
      return G_SOURCE_CONTINUE;
    }
    self->pending_ = nullptr;
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
  }
  // Runs every 10 ms; with the default 400 ms delay a dialog open throughout gives about 40 ticks,
  // and the save test asks for at least 3.
  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogAnswerer*>(data);
    if (self->open_) ++self->ticks_while_open;
    return G_SOURCE_CONTINUE;
  }

  std::function<bool(GtkWidget*)> answer_;
  std::chrono::milliseconds delay_;
  GtkWidget* pending_ = nullptr;
  bool open_ = false;
  // Shared with the posting thread, which may outlive this object.
  struct Posted {
    bool open = false;
    int count = 0;
  };
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  guint ticker_ = 0;
};

// Runs `job` on a plain thread, as a command task would, and the main loop until it ends.
template <class T>
T on_worker(std::function<T()> job) {
  // std::optional lets T lack a default constructor; the result is read only after `join`, so the
  // worker's write is complete.
  std::optional<T> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(job());
    done = true;
  });
  // `run_until` turns the main loop here for up to 30 s, which is what lets the dialog the worker
  // waits on appear and be answered.
  EXPECT_TRUE(run_until([&] { return done.load(); }, 30s));
  worker.join();
  return std::move(*result);
}

// Takes ownership of a g_malloc'd string from GTK and frees it; a null string becomes "".
std::string chooser_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

TEST(SaveDialog, OffersTheCleanNameAndRecordsTheChosenTarget) {
  gui_app();
  const fs::path dir = scratch("save");
  std::string offered, title;
  DialogAnswerer answerer([&](GtkWidget* dialog) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dir.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "chosen file.txt");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  });
  answerer.inspect = [&](GtkWidget* dialog) {
    offered = chooser_text(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
    // The save dialog has no parent window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  };

  auto chosen = on_worker<std::expected<std::optional<std::string>, std::string>>(
      [] { return save_file_target("../notes\\draft: \"one\"?.txt"); });
  EXPECT_EQ(offered, "draft one.txt");
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ(**chosen, (dir / "chosen file.txt").string());
  // The loop ran all the while the dialog waited for its answer: timers fired and work posted from
  // another thread ran.
  EXPECT_GE(answerer.ticks_while_open, 3);
  EXPECT_EQ(answerer.posted_while_open(), 1);

  // The recorded target is accepted once, here spelled with %20 for the space; the second save to
  // the same place below is refused.
  EXPECT_EQ(save_file(platform::ByteReader::of("saved bytes"), dir.string() + "/chosen%20file.txt"), true);
  EXPECT_EQ(file_text(dir / "chosen file.txt"), "saved bytes");
  EXPECT_EQ(save_file(platform::ByteReader::of("again"), **chosen).error(),
            "That location was not chosen in the save dialog.");
}

// A 50 ms delay is enough because cancelling needs no folder to load.
TEST(SaveDialog, CancelAnswersNullAndRecordsNothing) {
  gui_app();
  DialogAnswerer answerer(
      [](GtkWidget* dialog) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return true;
      },
      50ms);
  const auto before = save_targets_snapshot();
  auto chosen =
      on_worker<std::expected<std::optional<std::string>, std::string>>([] { return save_file_target("x.txt"); });
  ASSERT_TRUE(chosen.has_value());
  EXPECT_FALSE(chosen->has_value());
  // Cancelling adds nothing to the recorded save targets.
  EXPECT_EQ(save_targets_snapshot(), before);
}

TEST(OpenDialog, PickedFilesAreDescribedAndBecomeReadable) {
  gui_app();
  const fs::path dir = scratch("pick");
  std::ofstream(dir / "a.txt") << "alpha";
  std::ofstream(dir / "b.PDF") << "%PDF-1.4";
  std::ofstream(dir / "target.bin") << "0123456789";
  // The link's size is the target's 10 bytes, and only the link, not target.bin, is offered.
  fs::create_symlink(dir / "target.bin", dir / "c-link.md");

  std::string title;
  std::vector<std::string> filters;
  bool multiple = false;
  DialogAnswerer answerer(
      [&](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // The filter hides target.bin; selecting all works once the folder has loaded.
        gtk_file_chooser_select_all(chooser);
        GSList* files = gtk_file_chooser_get_files(chooser);
        // Exactly three entries (a.txt, b.PDF, c-link.md) show once the folder has loaded; fewer
        // means try again in 200 ms.
        const bool ready = g_slist_length(files) == 3;
        g_slist_free_full(files, g_object_unref);
        if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return ready;
      },
      200ms);
  answerer.inspect = [&](GtkWidget* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    multiple = gtk_file_chooser_get_select_multiple(chooser);
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* node = list; node; node = node->next)
      filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(node->data)));
    g_slist_free(list);
    // Set here, when the dialog appears, so every later answer attempt sees the test folder.
    gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  };

  AppState state;
  auto picked = on_worker<std::expected<Json, std::string>>([&] {
    return pick_files(gui_app(), state, {"text/*", ".pdf", "application/json"}, true);
  });
  EXPECT_EQ(title, "Choose files for Quvo AI");
  EXPECT_TRUE(multiple);
  // The three patterns are combined into a single filter named "Files".
  EXPECT_EQ(filters, std::vector<std::string>{"Files"});
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(*picked, Json::parse(R"([
    {"path": ")" + (dir / "a.txt").string() +
                                 R"(", "name": "a.txt", "size": 5, "mime": "text/plain"},
    {"path": ")" + (dir / "b.PDF").string() +
                                 R"(", "name": "b.PDF", "size": 8, "mime": "application/pdf"},
    {"path": ")" + (dir / "c-link.md").string() +
                                 R"(", "name": "c-link.md", "size": 10, "mime": "text/markdown"}
  ])"))
      << picked->dump();
  // Members in their fixed order.
  if (!picked->empty()) {
    // Member order is part of the answer, not only the values.
    EXPECT_EQ((*picked)[0].begin().key(), "path");
  }

  EXPECT_EQ(read_picked(state, (dir / "c-link.md").string()), "0123456789");
  // Only the path that was picked is readable, even though the link resolves to this file.
  EXPECT_EQ(read_picked(state, (dir / "target.bin").string()).error(), "That file was not chosen in this window.");
}

TEST(MessageDialog, AnswersWithTheButtonPressed) {
  gui_app();
  // Closing the window (DELETE_EVENT) counts as not accepted, like Reject.
  for (const int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT, GTK_RESPONSE_DELETE_EVENT}) {
    std::vector<std::string> labels;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    DialogAnswerer answerer(
        [&](GtkWidget* dialog) {
          gtk_dialog_response(GTK_DIALOG(dialog), response);
          return true;
        },
        50ms);
    answerer.inspect = [&](GtkWidget* dialog) {
      g_object_get(dialog, "message-type", &type, nullptr);
      // Labels are gathered Reject first, then Accept, to match the expected order below.
      for (const int button : {GTK_RESPONSE_REJECT, GTK_RESPONSE_ACCEPT}) {
        GtkWidget* widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), button);
        labels.push_back(widget ? gtk_button_get_label(GTK_BUTTON(widget)) : "");
      }
    };
    const bool accepted = on_worker<bool>([] {
      return platform::message_dialog({.title = "Remove this computer?",
                                       .text = "The node stops.",
                                       .kind = platform::MessageKind::Warning,
                                       .accept_label = "Remove",
                                       .reject_label = "Keep"});
    });
    // Only the Accept response makes `message_dialog` return true.
    EXPECT_EQ(accepted, response == GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(labels, (std::vector<std::string>{"Keep", "Remove"}));
  }
}
