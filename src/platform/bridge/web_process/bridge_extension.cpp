// Runs inside WebKit's web process. It gives the bridge of the embedded origin's top frame two
// functions, which the bridge takes for itself before any page script runs; the host checks the
// token, the ticket and the web view.
// - __quvoTake(token, ticket, done) fetches the bytes of a large answer from the host as a
//   shared-memory file and hands them to `done` as one ArrayBuffer. A custom-scheme answer reaches
//   the page in 8 KiB pieces; this moves megabytes with one copy.
// - __quvoGive(token, bytes, done) hands the host a socket for the bytes of a large raw body (a
//   Uint8Array) and answers `done` with the host's ticket, which the page's call then names; the
//   bytes are written into the socket from the page's own memory as the host reads them. A request
//   body crosses WebKit at about a hundred megabytes a second; this moves gigabytes.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/gobject_ptr.h"
#include "platform/base/huge_pages.h"
#include "platform/bridge/ipc_parcel.h"

namespace {

using quvo::platform::GCharPtr;
using quvo::platform::GObjectPtr;

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;  // the embedded origin, as the host named it

struct Take {
  GObjectPtr<JSCValue> done;  // the page's callback: done(buffer) or done(null, why)
};

void answer(std::unique_ptr<Take> take, JSCValue* buffer, const char* why) {
  JSCContext* context = jsc_value_get_context(take->done.get());
  const GObjectPtr<JSCValue> null_value(buffer ? nullptr : jsc_value_new_null(context));
  const GObjectPtr<JSCValue> reason(jsc_value_new_string(context, why ? why : ""));
  const GObjectPtr<JSCValue> result(jsc_value_function_call(
      take->done.get(), JSC_TYPE_VALUE, buffer ? buffer : null_value.get(), JSC_TYPE_VALUE, reason.get(), G_TYPE_NONE));
}

// Reads the whole shared-memory file into a new ArrayBuffer of the page; nullptr when it cannot. The
// buffer is made by the engine itself, never through the page's ArrayBuffer, which page script may
// have replaced.
GObjectPtr<JSCValue> read_into_buffer(JSCContext* context, int fd, guint64 size, const char** why) {
  GObjectPtr<JSCValue> buffer;
  {
    const GObjectPtr<JSCValue> array(
        size > G_MAXSIZE ? nullptr : jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
    if (array) buffer.reset(jsc_value_typed_array_get_buffer(array.get()));
  }
  if (jsc_context_get_exception(context) || !buffer || !jsc_value_is_array_buffer(buffer.get())) {
    jsc_context_clear_exception(context);
    *why = "There is not enough memory for the answer.";
    return nullptr;
  }
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_array_buffer_get_data(buffer.get(), &length));
  // A fresh buffer faulted in page by page costs several times the copy itself.
  quvo::platform::advise_huge_pages(data, length);
  guint64 at = 0;
  ssize_t n = 0;
  while (at < length) {
    n = pread(fd, data + at, length - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<guint64>(n);
  }
  if (at != size) {
    *why = n == 0 ? quvo::platform::kParcelShrankText : "The answer's bytes could not be read.";
    return nullptr;
  }
  return buffer;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Take> take(static_cast<Take*>(data));
  const GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  if (!reply) return answer(std::move(take), nullptr, "The host did not answer.");
  const std::string_view name = webkit_user_message_get_name(reply.get());
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
  if (name != "bridge-bytes" || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1) {
    const char* why = "The host refused to hand over the answer.";
    if (name == "bridge-refused" && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
      g_variant_get(parameters, "(&s)", &why);
    return answer(std::move(take), nullptr, why);
  }
  guint64 size = 0;
  g_variant_get(parameters, "(t)", &size);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  const char* why = "The answer's bytes could not be read.";
  const GObjectPtr<JSCValue> buffer(fd < 0 ? nullptr
                                           : read_into_buffer(jsc_value_get_context(take->done.get()), fd, size, &why));
  if (fd >= 0) close(fd);
  answer(std::move(take), buffer.get(), why);
}

// __quvoTake(token, ticket, done). The page it belongs to is looked up again at each call.
void take_function(GPtrArray* args, gpointer page_id) {
  if (args->len != 3 || !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[0])) ||
      !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[1])) ||
      !jsc_value_is_function(static_cast<JSCValue*>(args->pdata[2])))
    return;
  auto take = std::make_unique<Take>(Take{GObjectPtr<JSCValue>(JSC_VALUE(g_object_ref(args->pdata[2])))});
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_UINT(page_id));
  if (!page) return answer(std::move(take), nullptr, "The page went away.");
  const GCharPtr token(jsc_value_to_string(static_cast<JSCValue*>(args->pdata[0])));
  const GCharPtr ticket(jsc_value_to_string(static_cast<JSCValue*>(args->pdata[1])));
  // The message is floating: sending it takes it over. The reply's callback owns the take from here.
  WebKitUserMessage* message = webkit_user_message_new("bridge-take", g_variant_new("(ss)", token.get(), ticket.get()));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, take.release());
}

// A body on its way to the host: written from the page's array whenever the socket takes more.
struct Give {
  // The page's memory goes to the socket through a buffer of our own: the kernel reading the page's
  // fresh memory itself costs several times the copy on some virtual machines.
  static constexpr std::size_t kChunk = 1u << 20;
  GObjectPtr<JSCValue> bytes;  // the page's Uint8Array, kept alive while it is written
  GObjectPtr<JSCValue> done;   // done(ticket) or done(null, why)
  guint64 length = 0;
  guint64 written = 0;
  std::unique_ptr<char[]> chunk;
  int fd = -1;  // this process's end of the socket
  ~Give() {
    if (fd >= 0) close(fd);
  }
};

// Writes what the socket takes. The array's memory is looked up again each time, on the page's own
// thread: a page that detached or shrank it meanwhile ends the body short, which the host reports.
gboolean write_more(gint fd, GIOCondition, gpointer data) {
  auto* give = static_cast<Give*>(data);
  for (;;) {
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(jsc_value_typed_array_get_data(give->bytes.get(), &length));
    if (!bytes || length != give->length) return G_SOURCE_REMOVE;
    if (give->written == give->length) return G_SOURCE_REMOVE;
    const auto size = static_cast<std::size_t>(std::min<guint64>(give->length - give->written, Give::kChunk));
    if (!give->chunk) give->chunk = std::make_unique<char[]>(Give::kChunk);
    std::memcpy(give->chunk.get(), bytes + give->written, size);
    const ssize_t n = send(fd, give->chunk.get(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) return G_SOURCE_REMOVE;  // the host stopped reading
    give->written += static_cast<guint64>(n);
  }
}

void answer_give(Give& give, const char* ticket, const char* why) {
  JSCContext* context = jsc_value_get_context(give.done.get());
  const GObjectPtr<JSCValue> first(ticket ? jsc_value_new_string(context, ticket) : jsc_value_new_null(context));
  const GObjectPtr<JSCValue> reason(jsc_value_new_string(context, why ? why : ""));
  const GObjectPtr<JSCValue> result(
      jsc_value_function_call(give.done.get(), JSC_TYPE_VALUE, first.get(), JSC_TYPE_VALUE, reason.get(), G_TYPE_NONE));
}

void on_ticket(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Give> give(static_cast<Give*>(data));
  const GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  if (!reply) return answer_give(*give, nullptr, "The host did not answer.");
  const std::string_view name = webkit_user_message_get_name(reply.get());
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
    return answer_give(*give, nullptr, "The host refused the body.");
  const char* text = nullptr;
  g_variant_get(parameters, "(&s)", &text);
  if (name != "bridge-ticket") return answer_give(*give, nullptr, text);
  const std::string ticket = text;
  const int fd = give->fd;
  // The source owns the body from here; it ends when every byte is written or the host stops reading.
  Give* writing = give.release();
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), write_more,
                     writing, [](gpointer p) { delete static_cast<Give*>(p); });
  answer_give(*writing, ticket.c_str(), nullptr);
}

// __quvoGive(token, bytes, done). The page it belongs to is looked up again at each call.
void give_function(GPtrArray* args, gpointer page_id) {
  if (args->len != 3 || !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[0])) ||
      !jsc_value_is_typed_array(static_cast<JSCValue*>(args->pdata[1])) ||
      jsc_value_typed_array_get_type(static_cast<JSCValue*>(args->pdata[1])) != JSC_TYPED_ARRAY_UINT8 ||
      !jsc_value_is_function(static_cast<JSCValue*>(args->pdata[2])))
    return;
  auto give = std::make_unique<Give>();
  give->bytes.reset(JSC_VALUE(g_object_ref(args->pdata[1])));
  give->done.reset(JSC_VALUE(g_object_ref(args->pdata[2])));
  give->length = jsc_value_typed_array_get_length(give->bytes.get());
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_UINT(page_id));
  if (!page) return answer_give(*give, nullptr, "The page went away.");
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return answer_give(*give, nullptr, "The body could not be handed over.");
  give->fd = ends[0];
  // The larger the socket's buffer, the fewer times each side waits for the other.
  const int buffer = 4 << 20;
  (void)setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  const bool handed = g_unix_fd_list_append(fds.get(), ends[1], nullptr) >= 0;
  close(ends[1]);  // the list holds its own copy
  if (!handed) return answer_give(*give, nullptr, "The body could not be handed over.");
  const GCharPtr token(jsc_value_to_string(static_cast<JSCValue*>(args->pdata[0])));
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list("bridge-give", g_variant_new("(st)", token.get(), give->length), fds.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, on_ticket, give.release());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  const std::string prefix = g_origin + "/";
  if (g_origin.empty() || !uri || !std::string_view(uri).starts_with(prefix)) return;
  const GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  const GObjectPtr<JSCValue> function(
      jsc_value_new_function_variadic(context.get(), "__quvoTake", G_CALLBACK(take_function),
                                      GUINT_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE));
  jsc_context_set_value(context.get(), "__quvoTake", function.get());
  const GObjectPtr<JSCValue> give(
      jsc_value_new_function_variadic(context.get(), "__quvoGive", G_CALLBACK(give_function),
                                      GUINT_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE));
  jsc_context_set_value(context.get(), "__quvoGive", give.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  auto* origin = const_cast<GVariant*>(data);
  if (origin && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
