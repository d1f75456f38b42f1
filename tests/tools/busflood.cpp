// busflood: many scripting calls at once from one caller, as a script that
// queues them without waiting would send them.
//
//   busflood <first method> <method> <count>
//
// Sends <first method> once, then <method> <count> times, none waiting for
// its answer, and prints "sent" once all have left. When every call has its
// answer it prints "answered <true> <false> <quitting> <other>": the calls
// answered true, false, with the program's quitting error, and with any
// other error (the program gone, a time-out). Exits 0 then.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Built with ThreadSanitizer: GDBus hands its messages between its own
// threads through locks the sanitizer cannot see.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

namespace {

constexpr char kBusName[] = "com.brindlemoor.SKYLOOM_App";
constexpr char kObjectPath[] = "/com/brindlemoor/SKYLOOM_App";
constexpr char kInterface[] = "com.brindlemoor.SKYLOOM_App.Events";

struct Tally {
  long waiting = 0;
  long yes = 0, no = 0, quitting = 0, other = 0;
  GMainLoop* loop = nullptr;
};

void Answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tally*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    gboolean answer = FALSE;
    gint32 status = 0;
    g_variant_get(reply, "(bi)", &answer, &status);
    (answer ? t->yes : t->no)++;
    g_variant_unref(reply);
  } else {
    gchar* name = g_dbus_error_get_remote_error(error);
    if (name && std::strcmp(name, "com.brindlemoor.SKYLOOM_App.Error.Quitting") == 0)
      t->quitting++;
    else
      t->other++;
    g_free(name);
    g_clear_error(&error);
  }
  if (--t->waiting == 0) g_main_loop_quit(t->loop);
}

void Send(GDBusConnection* bus, const char* method, Tally* t) {
  t->waiting++;
  // No time-out: the answer comes when the program gets to the call.
  g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, method, nullptr, G_VARIANT_TYPE("(bi)"),
                         G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, Answered, t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: busflood <first method> <method> <count>\n");
    return 2;
  }
  const long count = std::atol(argv[3]);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    fprintf(stderr, "busflood: no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  Tally t;
  t.loop = g_main_loop_new(nullptr, FALSE);
  Send(bus, argv[1], &t);
  for (long i = 0; i < count; i++) Send(bus, argv[2], &t);
  if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    fprintf(stderr, "busflood: the calls could not be sent: %s\n", error ? error->message : "?");
    return 1;
  }
  printf("sent\n");
  fflush(stdout);
  g_main_loop_run(t.loop);
  printf("answered %ld %ld %ld %ld\n", t.yes, t.no, t.quitting, t.other);
  fflush(stdout);
  g_main_loop_unref(t.loop);
  g_object_unref(bus);
  return 0;
}
