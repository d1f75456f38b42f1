// thread_record: notes, per test, whether a process of this build started a
// second flow of execution while the test ran. ThreadSanitizer finds races
// between threads (and checks what signal handlers call, and the switches
// between fibers); a test whose processes all ran on one thread gives it
// nothing to find. The plain run preloads this library into every process it
// starts (scripts/test), and the TSan run then takes the tests noted as
// threaded and every test it has no note of, leaving out only those noted as
// having run on one thread.
//
// Environment:
//   SKYLOOM_THREAD_RECORD       the record file, appended to by every process
//   SKYLOOM_THREAD_RECORD_TREE  only programs under this folder are noted
//                               (the build's own, not the shell or python)
//   SKYLOOM_THREAD_RECORD_TEST  the test: set by the first program of the
//                               tree that a test starts, from its own command
//                               line, and inherited by the processes it starts
//
// Each line is "T <test>" (a process of the test started a thread, switched
// to a fiber, made a timer that runs on a thread, installed a signal handler,
// or started a program with an environment that leaves this record out) or
// "S <test>" (a process of the test ended on its one thread, having done none
// of that). A test is "<program> --gtest_filter=<name>", or the program's
// name alone when it runs without a filter.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

static const char kRecordVariable[] = "SKYLOOM_THREAD_RECORD";
static const char kTreeVariable[] = "SKYLOOM_THREAD_RECORD_TREE";
static const char kTestVariable[] = "SKYLOOM_THREAD_RECORD_TEST";

static int gActive = 0;
static atomic_int gNoted = 0;
static char gRecord[4096];
static char gTest[2048];

static void append(char kind) {
  char line[sizeof gTest + 4];
  const int n = snprintf(line, sizeof line, "%c %s\n", kind, gTest);
  if (n <= 0) return;
  const int fd = open(gRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a short line to a file opened for appending: the lines of
  // processes running at once do not mix.
  if (write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

static void noteThreaded(void) {
  if (gActive && !atomic_exchange(&gNoted, 1)) append('T');
}

// A program started with an environment of its own that leaves the record
// out is not seen: the test is taken as threaded.
static void noteEnvironment(char* const envp[]) {
  if (!gActive || envp == environ) return;
  const size_t n = strlen(kRecordVariable);
  if (envp)
    for (char* const* e = envp; *e; ++e)
      if (strncmp(*e, kRecordVariable, n) == 0 && (*e)[n] == '=') return;
  noteThreaded();
}

static int taskCount(void) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The test of a program the test started itself: its name, and its filter.
static int testOf(const char* exe, char* out, size_t size) {
  const char* slash = strrchr(exe, '/');
  int used = snprintf(out, size, "%s", slash ? slash + 1 : exe);
  FILE* f = fopen("/proc/self/cmdline", "rb");
  if (!f) return used > 0 && (size_t)used < size;
  static char cmdline[65536];
  const size_t got = fread(cmdline, 1, sizeof cmdline - 1, f);
  fclose(f);
  cmdline[got] = 0;
  for (size_t at = 0; at < got; at += strlen(cmdline + at) + 1) {
    const char* arg = cmdline + at;
    if (strncmp(arg, "--gtest_list_tests", 18) == 0) return 0;  // the listing, not a test
    if (strncmp(arg, "--gtest_filter=", 15) == 0 && used > 0 && (size_t)used < size)
      used += snprintf(out + used, size - (size_t)used, " %s", arg);
  }
  return used > 0 && (size_t)used < size;
}

__attribute__((constructor)) static void start(void) {
  const char* record = getenv(kRecordVariable);
  const char* tree = getenv(kTreeVariable);
  if (!record || !*record || !tree || !*tree || strlen(record) >= sizeof gRecord) return;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  if (strncmp(exe, tree, strlen(tree)) != 0) return;
  const char* inherited = getenv(kTestVariable);
  if (inherited && *inherited) {
    if (strlen(inherited) >= sizeof gTest) return;
    strcpy(gTest, inherited);
  } else {
    if (!testOf(exe, gTest, sizeof gTest)) return;
    setenv(kTestVariable, gTest, 1);
  }
  strcpy(gRecord, record);
  gActive = 1;
}

__attribute__((destructor)) static void end(void) {
  if (!gActive || atomic_load(&gNoted)) return;
  // A thread made in a way not watched here is still seen while it lives.
  if (taskCount() > 1) {
    noteThreaded();
    return;
  }
  atomic_store(&gNoted, 1);
  append('S');
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static int isHandler(void (*handler)(int)) { return handler != SIG_DFL && handler != SIG_IGN; }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = next("pthread_create");
  noteThreaded();
  return real(thread, attr, entry, arg);
}

int thrd_create(thrd_t* thread, thrd_start_t entry, void* arg) {
  static int (*real)(thrd_t*, thrd_start_t, void*);
  if (!real) real = next("thrd_create");
  noteThreaded();
  return real(thread, entry, arg);
}

int swapcontext(ucontext_t* from, const ucontext_t* to) {
  static int (*real)(ucontext_t*, const ucontext_t*);
  if (!real) real = next("swapcontext");
  noteThreaded();
  return real(from, to);
}

int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) {
  static int (*real)(clockid_t, struct sigevent*, timer_t*);
  if (!real) real = next("timer_create");
  if (event && event->sigev_notify == SIGEV_THREAD) noteThreaded();
  return real(clock, event, timer);
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  if (!real) real = next("sigaction");
  if (action && ((action->sa_flags & SA_SIGINFO) || isHandler(action->sa_handler))) noteThreaded();
  return real(sig, action, old);
}

sighandler_t signal(int sig, sighandler_t handler) {
  static sighandler_t (*real)(int, sighandler_t);
  if (!real) real = next("signal");
  if (isHandler(handler)) noteThreaded();
  return real(sig, handler);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  static int (*real)(const char*, char* const[], char* const[]);
  if (!real) real = next("execve");
  noteEnvironment(envp);
  return real(path, argv, envp);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  static int (*real)(const char*, char* const[], char* const[]);
  if (!real) real = next("execvpe");
  noteEnvironment(envp);
  return real(file, argv, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[]);
  if (!real) real = next("posix_spawn");
  noteEnvironment(envp);
  return real(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[]);
  if (!real) real = next("posix_spawnp");
  noteEnvironment(envp);
  return real(pid, file, actions, attributes, argv, envp);
}
