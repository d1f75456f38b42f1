#include "platform/appleevents/dbus/AEBusService.h"

#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/appleevents/AppleEvents.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coreservices/Threads.h"

namespace {

constexpr char kBusName[] = "com.brindlemoor.SKYLOOM_App";
constexpr char kObjectPath[] = "/com/brindlemoor/SKYLOOM_App";
constexpr char kInterface[] = "com.brindlemoor.SKYLOOM_App.Events";

struct EventMethod {
  const char* name;
  AEEventClass eventClass;
  AEEventID eventID;
  bool slot;  // carries the settings slot as the event's direct parameter
};

const EventMethod kMethods[] = {
    {"OpenApplication", FOUR_CHAR_CODE("aevt"), FOUR_CHAR_CODE("oapp"), false},
    {"StartCamera", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viSC"), false},
    {"StopCamera", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viHC"), false},
    {"StartRecording", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viSR"), false},
    {"StopRecording", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viHR"), false},
    {"GrabFrame", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viGF"), false},
    {"GrabFrameCompleted", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viCF"), false},
    {"AverageFrame", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viAF"), false},
    {"FlatFrame", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viFF"), false},
    {"DarkFrame", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viDF"), false},
    {"ApplySettings", FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("viAS"), true},
};

std::string IntrospectionXML() {
  std::string xml = std::string("<node><interface name='") + kInterface + "'>";
  for (const EventMethod& m : kMethods) {
    xml += std::string("<method name='") + m.name + "'>";
    if (m.slot) xml += "<arg type='i' name='slot' direction='in'/>";
    xml += "<arg type='b' name='answer' direction='out'/><arg type='i' name='status' direction='out'/></method>";
  }
  return xml + "</interface></node>";
}

// At most this many calls are carried out in one turn of the run loop; the
// rest wait for the next turn, after the windows were drawn, the user was
// heard and a quit asked for was taken.
constexpr int kCallsPerTurn = 8;

struct Call {
  GDBusMethodInvocation* invocation;
  const EventMethod* method;
  gint32 slot;
};

// The waiting calls, each caller's in the order they came, the callers taken
// in turn: one caller's long queue does not hold up another's call.
class WaitingCalls {
 public:
  void Push(const Call& c) {
    const char* sender = g_dbus_method_invocation_get_sender(c.invocation);
    std::deque<Call>& q = bySender_[sender ? sender : ""];
    if (q.empty()) turns_.push_back(sender ? sender : "");
    q.push_back(c);
    ++count_;
  }
  bool Pop(Call* c) {
    if (turns_.empty()) return false;
    const std::string sender = turns_.front();
    turns_.pop_front();
    std::deque<Call>& q = bySender_[sender];
    *c = q.front();
    q.pop_front();
    if (q.empty())
      bySender_.erase(sender);
    else
      turns_.push_back(sender);
    --count_;
    return true;
  }
  bool Empty() const { return count_ == 0; }

 private:
  std::map<std::string, std::deque<Call>> bySender_;
  std::deque<std::string> turns_;  // the senders with calls waiting
  size_t count_ = 0;
};

struct Service {
  std::mutex lock;
  WaitingCalls waiting;      // under lock
  bool stopping = false;     // under lock
  bool delivering = false;   // main thread
  CFRunLoopSourceRef source = nullptr;
  GDBusNodeInfo* info = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  bool saidOff = false;  // the bus thread
  bool named = false;    // the bus thread: the name was ours
};

Service* gService = nullptr;

void ScriptingOff(Service* s, const std::string& why) {
  if (s->saidOff) return;
  s->saidOff = true;
  fprintf(stderr, "skyloom: %s; scripting is off\n", why.c_str());
}

// A call that came while a dialog or alert waits for the user is not
// carried out inside it: it is answered false at once, with this status.
constexpr gint32 kRefusedWhileDialogOpen = errAEEventNotHandled;

void AnswerQuitting(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "com.brindlemoor.SKYLOOM_App.Error.Quitting",
                                             "Skyloom is quitting");
}

// ---- the bus thread ----

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methodName,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<Service*>(data);
  const EventMethod* method = nullptr;
  for (const EventMethod& m : kMethods)
    if (g_strcmp0(m.name, methodName) == 0) method = &m;
  if (!method) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", methodName);
    return;
  }
  gint32 slot = 0;
  if (method->slot) g_variant_get(parameters, "(i)", &slot);
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->stopping) {
      s->waiting.Push({invocation, method, slot});
      invocation = nullptr;
    }
  }
  if (invocation) {
    AnswerQuitting(invocation);
    return;
  }
  CFRunLoopSourceSignal(s->source);
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {}};

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) { static_cast<Service*>(data)->named = true; }

void OnNameLost(GDBusConnection*, const gchar* name, gpointer data) {
  auto* s = static_cast<Service*>(data);
  ScriptingOff(s, s->named ? std::string("the session bus took ") + name + " away"
                           : std::string("another Skyloom holds ") + name + " on the session bus");
}

void ServeBus(Service* s) {
  g_main_context_push_thread_default(s->context);
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0, owner = 0;
  // A connection of our own: the shared one would end the process when the
  // bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    ScriptingOff(s, std::string("no session bus (") + (error ? error->message : "?") + ")");
  } else {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    registration = g_dbus_connection_register_object(connection, kObjectPath, s->info->interfaces[0], &kVTable, s,
                                                     nullptr, &error);
    if (!registration)
      ScriptingOff(s, std::string("the events cannot be offered on the session bus (") + error->message + ")");
    else
      owner = g_bus_own_name_on_connection(connection, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                           OnNameAcquired, OnNameLost, s, nullptr);
  }
  g_clear_error(&error);

  g_main_loop_run(s->loop);

  if (owner) g_bus_unown_name(owner);
  if (registration) g_dbus_connection_unregister_object(connection, registration);
  if (connection) {
    // The answers given on the way out are sent before the connection goes.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  while (g_main_context_iteration(s->context, FALSE)) {
  }
  g_main_context_pop_thread_default(s->context);
}

// ---- the main thread ----

void Deliver(const Call& c) {
  AppleEvent event, reply;
  AEInitializeDesc(&event);
  AEInitializeDesc(&reply);
  OSErr status = AECreateAppleEvent(c.method->eventClass, c.method->eventID, nullptr, kAutoGenerateReturnID,
                                    kAnyTransactionID, &event);
  if (status == noErr && c.method->slot) {
    const SInt32 slot = c.slot;
    status = AEPutParamPtr(&event, keyDirectObject, typeSInt32, &slot, sizeof slot);
  }
  if (status == noErr) {
    // Whatever the command raises is answered for the script, not left
    // waiting for a person.
    SkyloomBeginRemoteAppleEvent();
    status = AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    SkyloomEndRemoteAppleEvent();
  }
  // A handler that puts no Boolean answers false.
  Boolean answer = false;
  if (AEGetParamPtr(&reply, keyDirectObject, typeBoolean, nullptr, &answer, sizeof answer, nullptr) != noErr)
    answer = false;
  // A command that failed says why in the reply's error number.
  SInt32 failed = noErr;
  if (status == noErr &&
      AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &failed, sizeof failed, nullptr) == noErr)
    status = OSErr(failed);
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  g_dbus_method_invocation_return_value(c.invocation, g_variant_new("(bi)", gboolean(answer != 0), gint32(status)));
}

// One event at a time: a handler's modal loop runs this again, and the
// calls that came in meanwhile wait for the outer delivery to reach them. A
// modal loop or alert that no call opened (the user's dialog, the alert of a
// grab the user started) waits for a person: calls are not carried out
// inside it but answered at once as refused.
void DeliverWaiting(void* info) {
  auto* s = static_cast<Service*>(info);
  if (s->delivering) return;
  const bool dialogOpen = SkyloomModalLoopDepth() > 0;
  s->delivering = true;
  bool more = false;
  for (int taken = 0;; taken++) {
    Call c;
    {
      std::lock_guard<std::mutex> g(s->lock);
      if (!dialogOpen && taken == kCallsPerTurn) {
        more = !s->waiting.Empty();
        break;
      }
      if (!s->waiting.Pop(&c)) break;
    }
    if (dialogOpen)
      g_dbus_method_invocation_return_value(c.invocation, g_variant_new("(bi)", FALSE, kRefusedWhileDialogOpen));
    else
      Deliver(c);
  }
  s->delivering = false;
  if (more) {
    // The rest in the next turn of the loop.
    CFRunLoopSourceSignal(s->source);
    CFRunLoopWakeUp(CFRunLoopGetMain());
  }
}

}  // namespace

void SkyloomStartAEBusService() {
  if (gService) return;
  auto* s = new Service;
  GError* error = nullptr;
  s->info = g_dbus_node_info_new_for_xml(IntrospectionXML().c_str(), &error);
  if (!s->info) {
    fprintf(stderr, "skyloom: %s; scripting is off\n", error ? error->message : "bad interface description");
    g_clear_error(&error);
    delete s;
    return;
  }
  CFRunLoopSourceContext context{};
  context.info = s;
  context.perform = DeliverWaiting;
  s->source = CFRunLoopSourceCreate(nullptr, 0, &context);
  CFRunLoopAddSource(CFRunLoopGetMain(), s->source, kCFRunLoopCommonModes);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->thread = std::thread(ServeBus, s);
  gService = s;
}

void SkyloomStopAEBusService() {
  Service* s = gService;
  if (!s) return;
  gService = nullptr;
  WaitingCalls left;
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->stopping = true;
    std::swap(left, s->waiting);
  }
  for (Call c; left.Pop(&c);) AnswerQuitting(c.invocation);
  // Queued on the bus thread's context, so a loop that has not started yet
  // still ends.
  g_main_context_invoke(
      s->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s->loop);
  s->thread.join();
  CFRunLoopSourceInvalidate(s->source);
  CFRelease(s->source);
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
  g_dbus_node_info_unref(s->info);
  delete s;
}
